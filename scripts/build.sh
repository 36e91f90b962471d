#!/usr/bin/env bash
# Configures and builds one flavour of norrix.
#   scripts/build.sh release [targets...]   optimised build in build/release
#   scripts/build.sh asan [targets...]      AddressSanitizer + UBSan build in build/asan (tests)
#   scripts/build.sh tsan [targets...]      ThreadSanitizer build in build/tsan (unit tests)
#   scripts/build.sh mipsel [targets...]    32-bit MIPS cross build in build/mipsel (the sysroot
#                                           comes from scripts/mipsel.sh sysroot)
#   scripts/build.sh fuzz [targets...]      libFuzzer targets (fuzz/) with ASan+UBSan and coverage
#                                           of the whole library in build/fuzz (long runs by hand)
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
shift || true

case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DNORRIX_SANITIZE=OFF -DNORRIX_BENCH=ON) ;;
  asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
              -DNORRIX_SANITIZE=ON -DNORRIX_FUZZ_TARGETS=ON -DNORRIX_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
              -DNORRIX_TSAN=ON -DNORRIX_BENCH=OFF) ;;
  mipsel) args=(-DCMAKE_BUILD_TYPE=Release -DNORRIX_SANITIZE=OFF -DNORRIX_BENCH=OFF
                 -DCMAKE_TOOLCHAIN_FILE=cmake/mipsel-toolchain.cmake
                 -DNORRIX_MIPSEL_SYSROOT="${NORRIX_MIPSEL_SYSROOT:-$HOME/.cache/norrix-mipsel/sysroot}")
          ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
              -DNORRIX_SANITIZE=ON -DNORRIX_FUZZ=ON -DNORRIX_FUZZ_TARGETS=ON -DNORRIX_TESTS=OFF -DNORRIX_BENCH=OFF) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/norrix-ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Relative paths in the cache keys: a fresh clone elsewhere (CI) reuses what any checkout built.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
dir=build/$flavour
# Configured again whenever this flavour's options change, so an existing tree never builds with
# stale ones.
stamp=$dir/.norrix-options
if [[ ! -f $dir/build.ninja || ! -f $stamp || $(cat "$stamp") != "${args[*]}" ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    "${args[@]}" >/dev/null
  echo "${args[*]}" >"$stamp"
fi
jobs=${NORRIX_JOBS:-$(nproc)}
cmake --build "$dir" -j "$jobs" ${1:+--target "$@"}
