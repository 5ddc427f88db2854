#!/usr/bin/env bash
# Installs what the build and the tests need, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the fuzz targets with clang, and runs every test
# (the fuzz targets for a bounded time each).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build run test
BUILD=${BUILD_DIR:-build-test}
FUZZ_BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S . -B "$FUZZ_BUILD" -G Ninja -DZED_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$FUZZ_BUILD" -j "$jobs" --target fuzzers

# The fuzz build directory may be given relative to the checkout or as an absolute path.
fuzz_bin=$(cd "$FUZZ_BUILD" && pwd)/bin
cmake -S . -B "$BUILD" -G Ninja -DZED_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DZED_FUZZ_BIN_DIR="$fuzz_bin" >/dev/null
cmake --build "$BUILD" -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
[ "$jobs" -gt 8 ] && jobs=8
cd "$BUILD" && ctest --output-on-failure -j "$jobs"
