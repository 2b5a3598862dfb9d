#!/usr/bin/env bash
# A soak of "Updater -U": COUNT updates against a simulated module, each with
# a random fault (timing faults included) or a signal at a random moment,
# seeded, over TCP/IP and over the virtual USB bus. Each transport runs in a
# private network namespace of its own. Prints a table of outcomes per fault
# and the simulator's descriptors and memory; exits 1 when a run hung,
# reported a false success, failed without saying why, or left a device the
# next run could not update.
#   bash bench/update_soak.sh [BIN_DIR] [COUNT] [SEED] [tcp|usb|both]
set -euo pipefail
cd "$(dirname "$0")/.."
B="${1:-build/bin}"
count="${2:-100}"
seed="${3:-1}"
which="${4:-both}"
status=0
if [ "$which" = tcp ] || [ "$which" = both ]; then
  echo "== soak over TCP/IP: $count updates, seed $seed"
  bash tools/run-in-netns.sh "$B/update_soak" tcp "$count" "$seed" || status=1
fi
if [ "$which" = usb ] || [ "$which" = both ]; then
  echo "== soak over the virtual USB bus: $count updates, seed $seed"
  dir="$(mktemp -d)"
  trap 'rm -rf "$dir"' EXIT
  echo "serial=0012AB3F,model=4,address=6,version=2.10.4,build=99528557,usb,blocksize=1024" > "$dir/fleet.txt"
  bash tools/run-in-netns.sh "$B/orvane-sim" --config "$dir/fleet.txt" --control "$dir/control" \
    --run "$B/update_soak" usb "$count" "$seed" || status=1
fi
exit "$status"
