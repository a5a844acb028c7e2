#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test:
# the main build (Release, warnings as errors), the engine and the host
# again under AddressSanitizer and UBSan (the window closed while threads
# work included), the threaded code (downloads, the assembly, whole
# updates, the folder lock, the host's commands, jobs and game watch) under
# ThreadSanitizer, and each fuzzer for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

jobs=$(nproc)

echo "== build (Release, warnings as errors) and test"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRACKENHUE_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
if [ -f build/launcher/window-screenshot.png ]; then
  echo "screenshot of the launcher window: $(pwd)/build/launcher/window-screenshot.png"
fi

echo "== benchmark, smoke run (fails on errors only, never on the figures)"
build/quarvelle/bench/quarvelle_bench --smoke

echo "== engine and host under ASan and UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKENHUE_SANITIZE=ON \
  -DBRACKENHUE_WERROR=ON
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE "no-sanitizer"

echo "== threaded code under ThreadSanitizer (tests labelled tsan)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRACKENHUE_TSAN=ON \
  -DBRACKENHUE_WERROR=ON
cmake --build build-tsan -j "$jobs" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1" ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

if [ -x scripts/fuzz.sh ]; then
  echo "== fuzzers"
  bash scripts/fuzz.sh 10
fi
