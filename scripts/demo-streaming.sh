#!/usr/bin/env bash
# The streaming part of the demo: a simulated module on loopback that streams
# two system values and holds a store slot and a factory record, and the
# library example examples/live_values against it for two seconds.
#   bash scripts/demo-streaming.sh BUILD_BIN_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
B="${1:-build/bin}"
work="$(mktemp -d)"
sim=""
cleanup() { stop_pid "$sim"; rm -rf "$work"; }
trap cleanup EXIT
"$B/orvane-sim" --module "serial=0012AB3F,model=4,address=6,name=Bench A,stream=3:12:0:3:5,stream=3:39:0:7:3,slot=0:0:128:bench calibration 2026-11,factory=0:line 4 fixture 17" \
  > "$work/sim.log" 2>&1 &
sim=$!
wait_for_line "$work/sim.log" "^module 0012AB3F"
port=$(awk '/^module 0012AB3F/ {print $5}' "$work/sim.log")
step "$B/live_values" --tcp "127.0.0.1:$port" --seconds 2
