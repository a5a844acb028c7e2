#!/usr/bin/env bash
# Installs what the build needs, builds the launcher and starts it.
#
# With a build store configured (BRACKENHUE_STORE, or "store" in the
# launcher's settings file) it starts build/launcher/brackenhue on it.
# Without one there is nothing the launcher could install (the built-in
# store is the publisher's), so it starts on a demo instead, all under
# build/demo: a small demo game published there by the test publisher with
# a key made on this machine (store/, trusted.json; made once), a launcher
# built in its own folder to trust that key (build/), and a data folder
# (home/, the launcher's HOME) that holds its settings and the install, so
# the real settings are never touched. Without a display it says how to
# run the same install through the engine driver.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENHUE_TESTS=ON

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
settings="$home/Library/Application Support/com.brackenhue.launcher/settings.json"

# Whether the launcher would read a store address from the settings file
# (object or array form; an unreadable file counts as none, as for the
# launcher).
settings_name_a_store() {
  [ -f "$settings" ] || return 1
  python3 - "$settings" <<'PY'
import json
import sys

try:
    with open(sys.argv[1], encoding="utf-8") as f:
        s = json.load(f)
except (OSError, ValueError):
    sys.exit(1)
if isinstance(s, dict):
    store = s.get("store")
elif isinstance(s, list) and len(s) > 3:
    store = s[3]
else:
    store = None
sys.exit(0 if isinstance(store, str) else 1)
PY
}

if [ -n "${BRACKENHUE_STORE:-}" ] || settings_name_a_store; then
  cmake --build build -j "$jobs"
  if [ -x build/launcher/brackenhue ]; then
    exec build/launcher/brackenhue "$@"
  fi
  echo "Built the update engine and its tools (build/quarvelle). The launcher window is not built."
  exit 1
fi

demo="$PWD/build/demo"
echo "No build store is configured (BRACKENHUE_STORE, or \"store\" in $settings):"
echo "starting the launcher on a demo game published on this machine ($demo)."
cmake --build build -j "$jobs" --target quarvelle-demo-store quarvelle-driver
if [ ! -s "$demo/trusted.json" ] || [ ! -d "$demo/store/ue5" ]; then
  rm -rf "$demo/store" "$demo/trusted.json"
  build/quarvelle/testing/quarvelle-demo-store --store "$demo/store" --keys "$demo/trusted.json"
fi

data="$demo/home"
install="$data/Library/Application Support/brackenhue/Game"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  driver="$PWD/build/quarvelle/tools/quarvelle-driver"
  cat <<EOF

There is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the
launcher window cannot open. The same install through the engine driver:

  "$driver" check --store "$demo/store" --keys "$demo/trusted.json" --dir "$install"
  "$driver" update --store "$demo/store" --keys "$demo/trusted.json" --dir "$install"
  "$driver" verify --dir "$install"

and the game, started as the launcher starts a "mac-app" bundle:

  HOME="$data" "$install/Game.app/Contents/MacOS/Game"
EOF
  exit 1
fi

cmake -S . -B "$demo/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENHUE_TESTS=OFF \
  -DBRACKENHUE_TRUSTED_KEYS="$demo/trusted.json"
cmake --build "$demo/build" -j "$jobs" --target brackenhue
mkdir -p "$data"
# The X server's cookie stays where it was found when HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$home/.Xauthority" ]; then
  export XAUTHORITY="$home/.Xauthority"
fi
echo "The launcher's data folder is $data/Library/Application Support."
HOME="$data" BRACKENHUE_STORE="$demo/store" exec "$demo/build/launcher/brackenhue" "$@"
