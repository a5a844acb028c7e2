#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test:
# the main build, the engine again under AddressSanitizer and UBSan, the
# download, the assembly and whole updates under ThreadSanitizer, and each
# fuzzer for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)

echo "== build and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
if [ -f build/launcher/window-screenshot.png ]; then
  echo "screenshot of the launcher window: $(pwd)/build/launcher/window-screenshot.png"
fi

echo "== benchmark, smoke run (fails on errors only, never on the figures)"
build/quarvelle/bench/quarvelle_bench --smoke

echo "== engine under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKENHUE_SANITIZE=ON \
  -DBRACKENHUE_LAUNCHER=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE "no-sanitizer"

echo "== download, assembly and whole updates under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKENHUE_TSAN=ON \
  -DBRACKENHUE_LAUNCHER=OFF
cmake --build build-tsan -j "$jobs" --target quarvelle_workers_test quarvelle_download_test \
  quarvelle_assembly_test quarvelle_update_e2e_test
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$jobs" \
  -R '^(Workers|(Http)?Download|Assembly)Test[.]|UpdateEndToEndTest[.]'

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzers"
  bash scripts/fuzz.sh 10
fi
