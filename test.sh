#!/usr/bin/env bash
# Builds the suite and runs the whole test suite.
#   ./test.sh [--sanitize] [CMAKE_ARGS...]
#   ./test.sh              release build in build-test/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
# Further arguments go to CMake, e.g. -DORRISK_CORPUS=/path/to/corpus to add
# the tests over the wider corpus (the build folder keeps it until changed).
set -euo pipefail
cd "$(dirname "$0")"
build=build-test
flags=(-DCMAKE_BUILD_TYPE=Release)
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORRISK_SANITIZE=ON)
  shift
fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" "${flags[@]}" -DORRISK_TESTS=ON -DORRISK_BENCHMARKS=OFF "$@"
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" -j "$jobs" --output-on-failure
