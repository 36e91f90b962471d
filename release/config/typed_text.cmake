# Encodes a protobuf text-format file whose typed messages carry their value as a text block:
#
#   type: "norrix.core.app.log.Config"
#   value { error_log_type: Console }
#
# Every `value { ... }` block is encoded with protoc as the type named by the `type` field just
# before it (in the same message) and replaced by `value: "<bytes>"`, innermost first; then the
# whole text is encoded as MESSAGE into OUTPUT.
#
#   cmake -DPROTOC=... -DSOURCE_DIR=<proto root> -DPROTOS=<a.proto,b.proto,...> -DMESSAGE=...
#         -DINPUT=... -DOUTPUT=... -DWORK_DIR=... -P typed_text.cmake
#
# Comments must stand on lines of their own; a block may contain no brace inside a string. Any
# other message field named "value" (a map entry's, say) is written with a colon: `value: { }`.

cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" protos "${PROTOS}")
file(MAKE_DIRECTORY "${WORK_DIR}")
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")

function(encode type input_file output_file what)
  execute_process(
    COMMAND "${PROTOC}" "--encode=${type}" "-I${SOURCE_DIR}" ${protos}
    WORKING_DIRECTORY "${SOURCE_DIR}"
    INPUT_FILE "${input_file}" OUTPUT_FILE "${output_file}" ERROR_VARIABLE err
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    file(READ "${input_file}" text)
    message(FATAL_ERROR "${INPUT}: cannot encode ${what} as ${type}:\n${err}\n${text}")
  endif()
endfunction()

file(READ "${INPUT}" text)
string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
string(REGEX REPLACE "([ \t\n{])value[ \t\n]*{" "\\1value {" text "${text}")

set(n 0)
while(TRUE)
  # The last block is the innermost one: any block after it starts after its end.
  string(FIND "${text}" "value {" pos REVERSE)
  if(pos EQUAL -1)
    break()
  endif()
  math(EXPR i "${pos} + 7")
  string(LENGTH "${text}" len)
  set(depth 1)
  while(depth GREATER 0 AND i LESS len)
    string(SUBSTRING "${text}" ${i} 1 c)
    if(c STREQUAL "{")
      math(EXPR depth "${depth} + 1")
    elseif(c STREQUAL "}")
      math(EXPR depth "${depth} - 1")
    endif()
    math(EXPR i "${i} + 1")
  endwhile()
  if(depth GREATER 0)
    message(FATAL_ERROR "${INPUT}: a value block has no closing brace")
  endif()
  math(EXPR body_start "${pos} + 7")
  math(EXPR body_len "${i} - 1 - ${body_start}")
  string(SUBSTRING "${text}" ${body_start} ${body_len} body)
  string(SUBSTRING "${text}" 0 ${pos} before)
  string(SUBSTRING "${text}" ${i} -1 after)

  # The type belongs to the same message: nothing opens or closes between it and the block.
  if(NOT before MATCHES "type:[ \t]*\"([^\"]+)\"[^{}\"]*$")
    message(FATAL_ERROR "${INPUT}: a value block without a type before it in its message:\n"
                        "value {${body}}")
  endif()
  set(type "${CMAKE_MATCH_1}")

  math(EXPR n "${n} + 1")
  file(WRITE "${WORK_DIR}/value-${n}.txt" "${body}")
  encode("${type}" "${WORK_DIR}/value-${n}.txt" "${WORK_DIR}/value-${n}.bin" "a value block")
  file(READ "${WORK_DIR}/value-${n}.bin" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(text "${before}value: \"${escaped}\"${after}")
endwhile()

file(WRITE "${WORK_DIR}/encoded.txt" "${text}")
# Written aside first: a failed run leaves no partial output behind.
encode("${MESSAGE}" "${WORK_DIR}/encoded.txt" "${WORK_DIR}/encoded.bin" "the configuration")
file(RENAME "${WORK_DIR}/encoded.bin" "${OUTPUT}")
