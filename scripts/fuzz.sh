#!/usr/bin/env bash
# Builds every libFuzzer target (clang, ASan + UBSan) and runs each for a
# bounded time. Usage: scripts/fuzz.sh [seconds-per-target] [name-filter]
# Corpora grow in build-fuzz/corpus/<target>; crashes stop the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
filter=${2:-}
scripts/setup.sh
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DQUENLIX_BUILD_FUZZ=ON -DQUENLIX_SANITIZE=ON \
  -DQUENLIX_BUILD_TESTS=OFF -DQUENLIX_BUILD_BENCH=OFF -DQUENLIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-fuzz -j"$(nproc)"
shopt -s nullglob
count=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  mkdir -p "build-fuzz/corpus/$name" "build-fuzz/artifacts/$name"
  echo "fuzz: $name for ${seconds}s"
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix="build-fuzz/artifacts/$name/" "build-fuzz/corpus/$name" 2>"build-fuzz/$name.log" || {
      echo "fuzz: $name FAILED; last lines of its log:"; tail -n 40 "build-fuzz/$name.log"; exit 1; }
  count=$((count + 1))
done
echo "fuzz: $count targets ran without a finding"
