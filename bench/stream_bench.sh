#!/usr/bin/env bash
# Streaming throughput, latency and CPU through Link beside a bare socket reader,
# from simulated modules streaming 32-bit samples over TCP on loopback.
#   bash bench/stream_bench.sh [BUILD_BIN_DIR] [RATE] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
B="${1:-build/bin}"
rate="${2:-25000}"
seconds="${3:-5}"
work="$(mktemp -d)"
sim=""
cleanup() { stop_pid "$sim"; rm -rf "$work"; }
trap cleanup EXIT
"$B/orvane-sim" --module "serial=00000001,address=6,stream=3:16:0:3:$rate" \
  --module "serial=00000002,address=6,stream=3:16:0:3:$rate" > "$work/sim.log" 2>&1 &
sim=$!
wait_for_line "$work/sim.log" "module 00000002"
link_port=$(awk '/^module 00000001/ {print $5}' "$work/sim.log")
raw_port=$(awk '/^module 00000002/ {print $5}' "$work/sim.log")
echo "Streaming from a simulated module at $rate samples a second, $seconds s each"
"$B/stream_bench" "$link_port" "$raw_port" "$seconds"
