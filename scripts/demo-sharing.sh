#!/usr/bin/env bash
# The sharing part of the demo (run inside a private network namespace: the
# broker answers multicast discovery on loopback): a simulated module served
# by tools/orvane-share, and two programs using it at once through the
# broker, one reading its values, one streaming live values.
#   bash tools/run-in-netns.sh bash scripts/demo-sharing.sh BUILD_BIN_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
B="${1:-build/bin}"
work="$(mktemp -d)"
sim=""
share=""
cleanup() {
  stop_pid "$share"
  stop_pid "$sim"
  rm -rf "$work"
}
trap cleanup EXIT
"$B/orvane-sim" --module "serial=0012AB3F,model=4,address=6,name=Bench A,stream=3:12:0:3:5,stream=3:39:0:7:3,slot=0:0:128:bench calibration 2026-11,factory=0:line 4 fixture 17" \
  > "$work/sim.log" 2>&1 &
sim=$!
wait_for_line "$work/sim.log" "^module 0012AB3F"
port=$(awk '/^module 0012AB3F/ {print $5}' "$work/sim.log")
"$B/orvane-share" --tcp "127.0.0.1:$port" > "$work/share.log" 2>&1 &
share=$!
wait_for_line "$work/share.log" "^Serving module"
printf '$ %s\n' "orvane-share --tcp 127.0.0.1:$port"
cat "$work/share.log"
# Both at once: one streams for two seconds while the other reads values.
"$B/live_values" --shared 0012AB3F --seconds 2 > "$work/live.log" 2>&1 &
live=$!
step "$B/orvane-share" --find
status=0
wait "$live" || status=$?
printf '$ %s\n' "live_values --shared 0012AB3F --seconds 2 (at the same time)"
cat "$work/live.log"
kill -INT "$share"
wait "$share" || true
share=""
cat "$work/share.log" | tail -n 1
exit "$status"
