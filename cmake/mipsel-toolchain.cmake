# Cross build for 32-bit little-endian MIPS Linux with clang 19 and lld against the private
# Debian 12 mipsel sysroot that scripts/mipsel.sh makes. Code generators (protoc, grpc_cpp_plugin)
# are the host's: same versions as the sysroot's libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

if(NOT NORRIX_MIPSEL_SYSROOT)
  set(NORRIX_MIPSEL_SYSROOT $ENV{NORRIX_MIPSEL_SYSROOT})
endif()
if(NOT NORRIX_MIPSEL_SYSROOT)
  message(FATAL_ERROR "set NORRIX_MIPSEL_SYSROOT (scripts/mipsel.sh does)")
endif()
# Kept for try_compile projects, which reload this file.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORRIX_MIPSEL_SYSROOT)

set(triple mipsel-linux-gnu)
set(CMAKE_SYSROOT ${NORRIX_MIPSEL_SYSROOT})
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-fuse-ld=lld")

set(CMAKE_FIND_ROOT_PATH ${NORRIX_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# pkg-config looks only at the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${NORRIX_MIPSEL_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${NORRIX_MIPSEL_SYSROOT}/usr/lib/${triple}/pkgconfig:${NORRIX_MIPSEL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "host protoc")
set(GRPC_CPP_PLUGIN /usr/bin/grpc_cpp_plugin CACHE FILEPATH "host gRPC generator")
