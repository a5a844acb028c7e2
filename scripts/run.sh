#!/usr/bin/env bash
# Installs what the build needs, builds the launcher and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"

if [ -x build/launcher/brackenhue ]; then
  exec build/launcher/brackenhue "$@"
fi
echo "Built the update engine and its tools (build/quarvelle). The launcher window is not built yet."
