#!/usr/bin/env bash
# Closes the window harness while its threads keep sending (the harness's
# --close-while-busy) under a fresh Xvfb, with an instance folder of its
# own; passes when the harness ends with status 0.
# Usage: close_while_busy.sh HARNESS RUN_UNDER_XVFB
set -euo pipefail
harness=$1
xvfb=$2
instance=$(mktemp -d)
trap 'rm -rf "$instance"' EXIT
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory GDK_BACKEND=x11
status=0
timeout 120 bash "$xvfb" "$harness" --instance-folder "$instance" --close-while-busy >"$instance/log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "the harness ended with status $status:"
  tail -c 20000 "$instance/log"
  exit 1
fi
echo "the window closed while its threads were busy; the harness ended with status 0"
