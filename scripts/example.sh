#!/usr/bin/env bash
# Builds the library and runs the example tour of its flows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-example -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUENLIX_BUILD_TESTS=OFF -DQUENLIX_BUILD_BENCH=OFF -DQUENLIX_BUILD_EXAMPLES=ON >/dev/null
cmake --build build-example -j"$(nproc)" --target quenlix_tour
exec build-example/quenlix_tour "$@"
