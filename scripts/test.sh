#!/usr/bin/env bash
# Sets up the machine, builds and runs every test: once in a plain build and
# once under AddressSanitizer and UndefinedBehaviorSanitizer. Both builds, the
# benchmarks (built, not run) and the fuzz targets (built with clang, not run)
# treat compiler warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && [ "${HALVORIN_SKIP_SETUP:-}" != 1 ]; then
  bash scripts/setup.sh
fi
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVORIN_WERROR=ON -DHALVORIN_BENCH=ON
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHALVORIN_SANITIZE=ON -DHALVORIN_WERROR=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DHALVORIN_FUZZ=ON -DHALVORIN_TESTS=OFF -DHALVORIN_WERROR=ON
cmake --build build-fuzz -j"$jobs" --target body_fuzz query_fuzz router_fuzz csv_fuzz
