#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them. Arguments go to Google
# Benchmark, e.g.: scripts/bench.sh --benchmark_filter=Seal
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release \
  -DQUENLIX_BUILD_TESTS=OFF -DQUENLIX_BUILD_BENCH=ON -DQUENLIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target quenlix_bench
exec build-bench/bench/quenlix_bench "$@"
