#!/usr/bin/env bash
# Builds tests/hand_linked.cpp by hand (the compiler and the archives, no
# CMake target), as a program outside this project would be, and runs it
# against a simulated module: with networking on it must serve the module
# and reach it through the broker. Run inside a private network namespace.
#   tests/hand_link_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1"
build="$2"
work="$(mktemp -d)"
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export ORVANE2_KEYS="$work/keys"
includes=()
for dir in objects common/link common/packet common/platform common/discovery common/fifo common/usb common/network; do
  includes+=(-I "$src/Orvane2/$dir")
done
lib="$build/Orvane2"
c++ -std=c++17 "${includes[@]}" "$src/tests/hand_linked.cpp" -o "$work/hand_linked" \
  "$lib/liborvane2.a" "$lib/liborvane2_network.a" "$lib/liborvane2_discovery.a" "$lib/liborvane2_link.a" \
  "$lib/liborvane2_usb.a" "$lib/liborvane2_fifo.a" "$lib/liborvane2_packet.a" "$lib/liborvane2_platform.a" \
  $(pkg-config --libs libczmq libzmq libusb-1.0) -lpthread
"$build/bin/orvane-sim" --module "serial=0012AB3F,model=4,address=6" > "$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 1 200); do grep -q "^module 0012AB3F" "$work/sim.log" 2>/dev/null && break; sleep 0.05; done
port=$(awk '/^module 0012AB3F/ {print $NF}' "$work/sim.log")
[ -n "$port" ] || { echo "the simulator did not start" >&2; cat "$work/sim.log" >&2; exit 1; }
timeout 60 "$work/hand_linked" "$port" 0012AB3F
