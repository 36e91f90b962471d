# Build helpers. Components add to three global lists; norrix_finish() turns them into
#   norrix_proto  - OBJECT library of all generated protobuf/gRPC code (so every message
#                   descriptor lands in the generated pool of every program),
#   norrix_lib    - static library of all component sources,
#   norrix_unit_tests - one GoogleTest binary of all *_test.cc (one link instead of dozens).

set(NORRIX_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${NORRIX_GEN_DIR})

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Keeps precompiled headers cacheable (no embedded time stamp).
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
if(NORRIX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NORRIX_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(NORRIX_FUZZ)
  # Coverage for libFuzzer in everything it reaches; the fuzz programs add the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_link_options(-fuse-ld=lld)
endif()
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

set_property(GLOBAL PROPERTY NORRIX_SOURCES "")
set_property(GLOBAL PROPERTY NORRIX_TEST_SOURCES "")
set_property(GLOBAL PROPERTY NORRIX_PROTOS "")
set_property(GLOBAL PROPERTY NORRIX_GRPC_PROTOS "")

# norrix_sources(a.cc b.cc ...): component sources, linked into norrix_lib.
function(norrix_sources)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY NORRIX_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

# norrix_tests(a_test.cc ...): unit tests, linked into norrix_unit_tests.
function(norrix_tests)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY NORRIX_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

# norrix_protos(config.proto ...): protobuf files; norrix_grpc_protos(...) also get gRPC stubs.
function(norrix_protos)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY NORRIX_PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()
function(norrix_grpc_protos)
  foreach(src IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY NORRIX_PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    set_property(GLOBAL APPEND PROPERTY NORRIX_GRPC_PROTOS ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
endfunction()

# norrix_program(name main.cc ...): a program linking every component and every message type.
function(norrix_program name)
  add_executable(${name} ${ARGN} $<TARGET_OBJECTS:norrix_proto>)
  target_link_libraries(${name} PRIVATE norrix_lib)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

function(norrix_finish)
  get_property(protos GLOBAL PROPERTY NORRIX_PROTOS)
  get_property(grpc_protos GLOBAL PROPERTY NORRIX_GRPC_PROTOS)
  set(gen_srcs "")
  foreach(proto IN LISTS protos)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${proto})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    set(outs ${NORRIX_GEN_DIR}/${base}.pb.cc ${NORRIX_GEN_DIR}/${base}.pb.h)
    set(args --cpp_out=${NORRIX_GEN_DIR})
    if(proto IN_LIST grpc_protos)
      list(APPEND outs ${NORRIX_GEN_DIR}/${base}.grpc.pb.cc ${NORRIX_GEN_DIR}/${base}.grpc.pb.h)
      list(APPEND args --grpc_out=${NORRIX_GEN_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${CMAKE_SOURCE_DIR} ${args} ${rel}
      DEPENDS ${proto} ${protos}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      COMMENT "protoc ${rel}")
    foreach(o IN LISTS outs)
      if(o MATCHES "\\.cc$")
        list(APPEND gen_srcs ${o})
      endif()
    endforeach()
  endforeach()

  add_library(norrix_proto OBJECT ${gen_srcs})
  target_include_directories(norrix_proto PUBLIC ${NORRIX_GEN_DIR} ${CMAKE_SOURCE_DIR})
  target_compile_options(norrix_proto PRIVATE -w)
  target_link_libraries(norrix_proto PUBLIC protobuf::libprotobuf PkgConfig::GRPCPP)

  get_property(srcs GLOBAL PROPERTY NORRIX_SOURCES)
  add_library(norrix_lib STATIC ${srcs})
  target_include_directories(norrix_lib PUBLIC ${CMAKE_SOURCE_DIR} ${NORRIX_GEN_DIR})
  target_compile_definitions(norrix_lib PUBLIC
    BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
    # Coroutine frames and handler blocks come from malloc at their own size: Asio's per-thread
    # recycling hands a long-lived small block (a session's waiting relay, its pending reads) a
    # block freed by a larger short-lived one.
    BOOST_ASIO_DISABLE_AWAITABLE_FRAME_RECYCLING BOOST_ASIO_DISABLE_SMALL_BLOCK_RECYCLING
    NORRIX_VERSION="${PROJECT_VERSION}")
  add_dependencies(norrix_lib norrix_proto)
  target_precompile_headers(norrix_lib PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.h)
  target_link_libraries(norrix_lib PUBLIC
    protobuf::libprotobuf PkgConfig::GRPCPP
    OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
    PkgConfig::CARES PkgConfig::RE2 PkgConfig::NETTLE PkgConfig::NGHTTP2 PkgConfig::NGTCP2
    PkgConfig::LDNS PkgConfig::RNP
    Threads::Threads atomic)

  if(NORRIX_TESTS)
    get_property(tests GLOBAL PROPERTY NORRIX_TEST_SOURCES)
    find_package(GTest REQUIRED)
    add_executable(norrix_unit_tests ${tests} ${CMAKE_SOURCE_DIR}/test/unit_main.cc
                   $<TARGET_OBJECTS:norrix_proto>)
    target_link_libraries(norrix_unit_tests PRIVATE norrix_lib GTest::gtest GTest::gmock)
    target_precompile_headers(norrix_unit_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch_test.h)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "mipsel")
      # Debian's mipsel libgtest.a is not position-independent (lld refuses it in a PIE); the
      # programs themselves stay PIE.
      target_link_options(norrix_unit_tests PRIVATE -no-pie)
    endif()
  endif()
endfunction()
