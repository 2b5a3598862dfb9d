#!/usr/bin/env bash
# The sharing part of the demo (run inside a private network namespace: the
# broker answers multicast discovery on loopback): a simulated module served
# by tools/orvane-share over CURVE, two programs using it at once through the
# broker, one reading its values, one streaming live values; then another
# user, who knows the broker's key but is not on its allow-list, is refused,
# and once admitted as a reader streams but may not read the store.
#   bash tools/run-in-netns.sh bash scripts/demo-sharing.sh BUILD_BIN_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
B="${1:-build/bin}"
work="$(mktemp -d)"
# This demo's own key home: the user's own keys stay as they are.
export ORVANE2_KEYS="$work/keys"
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

# Another user: a key home of its own, the broker's public key pinned, no admission yet.
step "$B/orvane-share" --show-keys
other="$work/other-user"
mkdir -m 700 "$other"
broker_key=$("$B/orvane-share" --show-keys | awk '/^Broker public key/ {print $4}')
printf '0012AB3F %s\n' "$broker_key" > "$other/known_brokers"
client_key=$(ORVANE2_KEYS="$other" "$B/orvane-share" --show-keys | awk '/^Client public key/ {print $4}')
printf '\nAnother user, whose client key is not on the broker'"'"'s allow-list, is refused:\n'
step env ORVANE2_KEYS="$other" "$B/live_values" --shared 0012AB3F --seconds 1
step "$B/orvane-share" --allow-reader "$client_key" --name other-user
printf '\nAdmitted as a reader, it streams, but the store and factory data need the trusted right:\n'
step env ORVANE2_KEYS="$other" "$B/live_values" --shared 0012AB3F --seconds 1
kill -INT "$share"
wait "$share" || true
share=""
cat "$work/share.log" | tail -n 1
exit "$status"
