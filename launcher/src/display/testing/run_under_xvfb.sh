#!/usr/bin/env bash
# Runs a program under a fresh Xvfb (one 1920x1080 screen, local clients
# only). Xvfb picks a free display number itself (-displayfd), so tests that
# start their own servers side by side cannot race for one. -noreset: an X
# server resets when its last client leaves, and a client that connects
# during the reset is refused (a test that asks XRandR, then opens GTK).
# Usage: run_under_xvfb.sh program [args...]
set -euo pipefail

dir=$(mktemp -d)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1920x1080x24 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb_pid=$!
if ! read -r -t 30 number <"$dir/display" || [ -z "$number" ]; then
  echo "Xvfb did not start:" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi

DISPLAY=":$number" "$@"
