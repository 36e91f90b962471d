#!/usr/bin/env bash
# Installs what is missing (test peers included), builds once with AddressSanitizer and
# UndefinedBehaviorSanitizer, checks the formatting and runs the whole test suite with CTest (every
# fuzz target of fuzz/ runs a few seconds on its seeds there, label fuzz); then the unit tests built
# with ThreadSanitizer (races between the event loops), and the 32-bit MIPS build's unit tests and a
# short end-to-end run under qemu-mipsel (scripts/mipsel.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
scripts/check-format.sh
scripts/build.sh asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build/asan && ctest --output-on-failure -j "${NORRIX_TEST_JOBS:-$(nproc)}" "$@")
scripts/build.sh tsan norrix_unit_tests
(cd build/tsan && ctest --output-on-failure -j "${NORRIX_TEST_JOBS:-$(nproc)}" -L unit)
scripts/mipsel.sh test
