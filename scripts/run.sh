#!/usr/bin/env bash
# Installs what the build needs, builds the launcher and starts it.
#
# With a build store configured (BRACKENHUE_STORE, or "store" in the
# launcher's settings file) it starts build/launcher/brackenhue on it. That
# launcher trusts only the key that ships with the source, which no store
# can sign for: BRACKENHUE_TRUSTED_KEYS=FILE (the publisher's trusted-keys
# file) builds one that trusts FILE instead, in build/trusted, and starts
# that. Either way it first says whether the launcher trusts the key that
# signs the store's channel (scripts/store_keys.py).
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

# Whether a store is configured: BRACKENHUE_STORE, or a store address in
# the settings file (object or array form; an unreadable file counts as
# none, as for the launcher).
if python3 scripts/store_keys.py --configured --settings "$settings"; then
  keys=${BRACKENHUE_TRUSTED_KEYS:-}
  if [ -n "$keys" ]; then
    if [ ! -f "$keys" ] || [ ! -r "$keys" ]; then
      echo "BRACKENHUE_TRUSTED_KEYS: $keys is not a file this script can read." >&2
      exit 1
    fi
    keys=$(realpath "$keys")
    # Apart from build/, whose launcher and tests keep the shipped key.
    cmake -S . -B build/trusted -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBRACKENHUE_TESTS=OFF -DBRACKENHUE_TRUSTED_KEYS="$keys"
    cmake --build build/trusted -j "$jobs" --target brackenhue
    launcher=build/trusted/launcher/brackenhue
    python3 scripts/store_keys.py --keys "$keys" --settings "$settings"
  else
    cmake --build build -j "$jobs"
    launcher=build/launcher/brackenhue
    # The keys file build/ was configured with (the shipped one unless
    # its cache says otherwise).
    keys=$(sed -n 's/^BRACKENHUE_TRUSTED_KEYS:FILEPATH=//p' build/CMakeCache.txt)
    keys=${keys:-$PWD/quarvelle/keys/trusted.json}
    shipped=()
    if [ "$(realpath "$keys")" = "$(realpath quarvelle/keys/trusted.json)" ]; then
      shipped=(--shipped)
    fi
    python3 scripts/store_keys.py --keys "$keys" --settings "$settings" "${shipped[@]}"
  fi
  if [ -x "$launcher" ]; then
    exec "$launcher" "$@"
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
