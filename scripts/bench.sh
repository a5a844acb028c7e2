#!/usr/bin/env bash
# The engine's benchmark: builds quarvelle_bench optimised (with symbols,
# for perf) and runs it; the figures go to bench-results/<time>.json.
# Arguments go to the program, e.g. --size 512 for a 512 MiB build,
# --work DIR for where its scratch folders go (default $TMPDIR or /tmp;
# a 2 GiB build needs about 8 GiB free there), --smoke for a quick run.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENHUE_LAUNCHER=OFF \
  >/dev/null
cmake --build build-bench --target quarvelle_bench
mkdir -p bench-results
out="bench-results/$(date -u +%Y-%m-%dT%H%M%SZ).json"
build-bench/quarvelle/bench/quarvelle_bench --json "$out" "$@"
