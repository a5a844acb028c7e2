#!/usr/bin/env bash
# The window harness's start and end, each under a fresh Xvfb:
# 1. a start that cannot make sure it is the only launcher (its instance
#    folder is open to other users) says so, opens no window and ends with
#    status 1;
# 2. the window closed while the harness's threads keep sending
#    (--close-while-busy) ends the program with status 0.
# Usage: window_lifecycle.sh HARNESS RUN_UNDER_XVFB
set -euo pipefail
harness=$1
xvfb=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
failed=0

run() {  # log, arguments...
  local log=$1
  shift
  status=0
  timeout 120 bash "$xvfb" "$harness" "$@" >"$log" 2>&1 || status=$?
}

mkdir -m 0755 "$work/open"
run "$work/open.log" --instance-folder "$work/open"
# Before it was refused, such a start opened its window and ran on.
if [ "$status" -eq 1 ] && grep -q "cannot make sure that no other launcher runs" "$work/open.log"; then
  echo "ok - a start that cannot take the single-instance lock opens no window"
else
  echo "not ok - a start that cannot take the single-instance lock opens no window (status $status):"
  tail -c 20000 "$work/open.log"
  failed=1
fi

mkdir -m 0700 "$work/busy"
run "$work/busy.log" --instance-folder "$work/busy" --close-while-busy
if [ "$status" -eq 0 ]; then
  echo "ok - the window closed while threads were busy; the program ended with status 0"
else
  echo "not ok - the window closed while threads were busy (status $status):"
  tail -c 20000 "$work/busy.log"
  failed=1
fi
exit "$failed"
