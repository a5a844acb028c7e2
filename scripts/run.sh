#!/usr/bin/env bash
# Installs what the build needs, builds the launcher and starts it.
#
# With a build store configured (BRACKENHUE_STORE, or "store" in the
# launcher's settings file) it starts build/launcher/brackenhue on it. That
# launcher trusts only the key that ships with the source, which no store
# can sign for: BRACKENHUE_TRUSTED_KEYS=FILE (the publisher's trusted-keys
# file) builds one that trusts FILE instead, in build/trusted, and starts
# that. Either way it first says whether the launcher trusts the key that
# signs the store's channel.
# Without one there is nothing the launcher could install (the built-in
# store is the publisher's), so it starts on a demo instead, all under
# build/demo: a small demo game published there by the test publisher with
# a key made on this machine (store/, trusted.json; made once), a launcher
# built in its own folder to trust that key (build/), and a data folder
# (home/, the launcher's HOME) that holds its settings and the install, so
# the real settings are never touched. Without a display it says how to
# run the same install through the engine driver.
#
# What it asks of the settings, the keys file and the store is answered by
# the launcher's own readers (brackenhue-check, built first in build/), so
# that the script never reads them another way than the launcher does.
#
# Each launcher is built with its driver (brackenhue-driver, one launcher
# command without a window) beside it, and the script says how to run that
# driver on the same settings and store: a second launcher window would
# hand over to the first and close, so the driver is the second program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
jobs=$(nproc)

home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
settings="$home/Library/Application Support/com.brackenhue.launcher/settings.json"
keys=${BRACKENHUE_TRUSTED_KEYS:-}

# Says how to run the driver beside the launcher window. $1: the driver;
# the rest: the environment it needs (NAME=VALUE).
say_driver() {
  local driver=$1 prefix="" assignment
  shift
  for assignment in "$@"; do
    prefix+="${assignment%%=*}=$(printf '%q' "${assignment#*=}") "
  done
  prefix+=$(printf '%q' "$PWD/$driver")
  cat <<EOF
One launcher command without a window, from another terminal while this one
runs (a second launcher window hands over to this one and closes at once):

  $prefix status
  $prefix start_job '{"job":"verify"}'

EOF
}

# A launcher started while another of this user runs hands its start over
# to that one and ends at once: said before the start, or the window that
# comes to the front (of another build, with other keys and settings) is
# taken for the one built here.
say_running() {
  if "$check" running; then
    cat <<EOF
A launcher is already running: the launcher built now hands its start over
to it and closes at once, so the window you see is that launcher's, with
its own build, keys and settings. Close it first to start this one.

EOF
  fi
}

# An empty BRACKENHUE_STORE names no store, for this script and all it starts.
if [ -z "${BRACKENHUE_STORE:-}" ]; then
  unset BRACKENHUE_STORE
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRACKENHUE_TESTS=ON
cmake --build build -j "$jobs" --target brackenhue-check
check=build/launcher/brackenhue-check

# Whether a store is configured: BRACKENHUE_STORE, or a store address in
# the settings file, as the launcher reads them (an unreadable file counts
# as none).
set +e
"$check" configured
configured=$?
set -e
if [ "$configured" -gt 1 ]; then
  echo "$check could not tell whether a build store is configured (status $configured)." >&2
  exit 1
fi
if [ "$configured" -eq 0 ]; then
  # The keys file is checked before a launcher is built with it, by the
  # reader that launcher would read it with at its start (a launcher built
  # with a broken file would only end there, or, with another launcher
  # running, hand over to it and say nothing).
  if [ -n "$keys" ]; then
    if [ ! -f "$keys" ] || [ ! -r "$keys" ]; then
      echo "BRACKENHUE_TRUSTED_KEYS: $keys is not a file this script can read." >&2
      exit 1
    fi
    keys=$(realpath "$keys")
    if ! why=$("$check" keys "$keys" 2>&1); then
      echo "BRACKENHUE_TRUSTED_KEYS: a launcher built with $keys would not start:" >&2
      echo "$why" >&2
      echo "No launcher was built." >&2
      exit 1
    fi
  fi
  # The store the driver needs when it came from the environment.
  store_env=()
  if [ -n "${BRACKENHUE_STORE:-}" ]; then
    store_env=("BRACKENHUE_STORE=$BRACKENHUE_STORE")
  fi
  if [ -n "$keys" ]; then
    # Apart from build/, whose launcher and tests keep the shipped key.
    cmake -S . -B build/trusted -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBRACKENHUE_TESTS=OFF -DBRACKENHUE_TRUSTED_KEYS="$keys"
    cmake --build build/trusted -j "$jobs" --target brackenhue brackenhue-driver
    launcher=build/trusted/launcher/brackenhue
    "$check" store --keys "$keys"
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
    "$check" store --keys "$keys" "${shipped[@]}"
  fi
  if [ -x "$launcher" ]; then
    say_driver "$(dirname "$launcher")/brackenhue-driver" "${store_env[@]}"
    say_running
    exec "$launcher" "$@"
  fi
  echo "Built the update engine and its tools (build/quarvelle). The launcher window is not built."
  exit 1
fi

demo="$PWD/build/demo"
echo "No build store is configured (BRACKENHUE_STORE, or \"store\" in $settings):"
echo "starting the launcher on a demo game published on this machine ($demo)."
if [ -n "$keys" ]; then
  echo "BRACKENHUE_TRUSTED_KEYS ($keys) is not used: it is for a configured store, and the" \
    "demo's launcher trusts the demo's own key. Give BRACKENHUE_STORE with it to use it."
fi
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
cmake --build "$demo/build" -j "$jobs" --target brackenhue brackenhue-driver
mkdir -p "$data"
# The X server's cookie stays where it was found when HOME moves.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$home/.Xauthority" ]; then
  export XAUTHORITY="$home/.Xauthority"
fi
echo "The launcher's data folder is $data/Library/Application Support."
say_driver build/demo/build/launcher/brackenhue-driver "HOME=$data" "BRACKENHUE_STORE=$demo/store"
say_running
HOME="$data" BRACKENHUE_STORE="$demo/store" exec "$demo/build/launcher/brackenhue" "$@"
