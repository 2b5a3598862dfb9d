#!/usr/bin/env bash
# Runs a command against a simulated fleet on the virtual USB bus:
#   run-with-usb-sim.sh ORVANE_SIM FLEET_FILE COMMAND [ARGS...]
# The simulator starts the command with the USB emulation in its environment
# and ORVANE_SIM_CONTROL naming its control socket, and ends after it.
# Exit status 77 means the emulation is not installed (the tests are skipped).
set -u
sim="$1"; fleet="$2"; shift 2
if ! ldconfig -p 2>/dev/null | grep -q libumockdev-preload.so.0; then
  echo "run-with-usb-sim: umockdev's preload library is not installed; skipping" >&2
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# The preload comes before a sanitizer's runtime in the library list; that is expected here.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# ORVANE_SIM_DISCOVERY: the fleet's TCP/IP modules answer discovery on that interface address.
"$sim" --config "$fleet" ${ORVANE_SIM_DISCOVERY:+--discovery "$ORVANE_SIM_DISCOVERY"} --control "$dir/control" \
  --run "$@" > "$dir/sim.log" 2>&1
status=$?
if [ "$status" -ne 0 ]; then cat "$dir/sim.log"; fi
exit "$status"
