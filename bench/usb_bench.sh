#!/usr/bin/env bash
# The USB link under the simulator's USB emulation: engine request/reply beside
# a bare libusb echo, then the CPU of an idle link with FIFO device nodes (the
# default) and with plain-file nodes (hosts reap in a loop).
#   bash bench/usb_bench.sh [BUILD_BIN_DIR]
set -euo pipefail
B="${1:-build/bin}"
fleet=(--module serial=0012AB3F,model=4,address=6,usb --module serial=40F5849A,model=5,address=6,usb)
echo "== FIFO device nodes"
"$B/orvane-sim" "${fleet[@]}" --run "$B/usb_bench" | grep -v '^module\|^usb '
echo "== plain-file device nodes"
"$B/orvane-sim" --usb-plain-nodes "${fleet[@]}" --run "$B/usb_bench" --idle-only | grep -v '^module\|^usb '
