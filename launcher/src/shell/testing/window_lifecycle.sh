#!/usr/bin/env bash
# The window harness's start and end, each under a fresh Xvfb:
# 1. a start that cannot make sure it is the only launcher (its instance
#    folder is open to other users) says so, opens no window and ends with
#    status 1;
# 2. the window closed while the harness's threads keep sending
#    (--close-while-busy) ends the program with status 0;
# 3. the window closed while the start-up removal of a left work folder is
#    held before its first change (BRACKENHUE_TEST_HOLD_CLEANUP) ends the
#    program with status 0: the removal is let go, stops before its next
#    entry and is joined before what it calls goes away.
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
mkdir -m 0700 "$work/held"
app="$work/held-app"
mkdir -p "$app/brackenhue-launcher" "$app/.brackenhue-launcher.update-Ab12Cd/bundle"
printf '0.2.1\n' >"$app/brackenhue-launcher/VERSION"
printf '#!/bin/sh\n' >"$app/brackenhue-launcher/brackenhue"
chmod 0755 "$app/brackenhue-launcher/brackenhue"
for i in $(seq 1 50); do : >"$app/.brackenhue-launcher.update-Ab12Cd/bundle/f$i"; done
chmod 0700 "$app/.brackenhue-launcher.update-Ab12Cd"
status=0
BRACKENHUE_TEST_UPDATER_PUBKEY=unused BRACKENHUE_TEST_UPDATER_ENDPOINT=http://127.0.0.1:9/ \
  BRACKENHUE_TEST_BUNDLE="$app/brackenhue-launcher" BRACKENHUE_TEST_HOLD_CLEANUP=1 HOME="$work" \
  timeout 120 bash "$xvfb" "$harness" --instance-folder "$work/held" >"$work/held.log" 2>&1 &
held_pid=$!
# The page's first command starts the removal, which says when it is held.
for _ in $(seq 1 600); do
  grep -q "the removal of left work folders is held" "$work/held.log" && break
  sleep 0.1
done
if grep -q "the removal of left work folders is held" "$work/held.log"; then
  env -u DISPLAY timeout 60 "$harness" --instance-folder "$work/held" test-close >>"$work/held.log" 2>&1 || true
  wait "$held_pid" || status=$?
  left=$(find "$app/.brackenhue-launcher.update-Ab12Cd" -type f 2>/dev/null | wc -l || true)
else
  kill "$held_pid" 2>/dev/null || true
  wait "$held_pid" || true
  status=held-never
  left=?
fi
# One change is let through, then the stop ends the removal.
if [ "$status" = 0 ] && [ "$left" -ge 48 ]; then
  echo "ok - the window closed while the start-up removal was held; it stopped and the program ended with status 0"
else
  echo "not ok - the window closed while the start-up removal was held (status $status, $left files left):"
  tail -c 20000 "$work/held.log"
  failed=1
fi
exit "$failed"
