#!/usr/bin/env bash
# Builds and runs every test: the suite with g++, libFuzzer smoke runs of every
# fuzz target with clang, then the suite once more under AddressSanitizer and
# UndefinedBehaviorSanitizer with clang. Installs what it needs first.
#
#   FUZZ_SECONDS=N  seconds per fuzz target (default 8; 0 skips fuzzing)
#   SKIP_SANITIZERS=1  skip the sanitizer pass (local iteration only)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== build and test (g++)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs"

if [ "${FUZZ_SECONDS:-8}" != "0" ]; then
  echo "== fuzz smoke runs (clang, libFuzzer)"
  scripts/fuzz.sh "${FUZZ_SECONDS:-8}"
fi

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
    -DQUENLIX_SANITIZE=ON -DQUENLIX_BUILD_BENCH=OFF -DQUENLIX_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build build-asan -j"$jobs"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -j"$jobs"
fi
