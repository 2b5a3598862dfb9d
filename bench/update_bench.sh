#!/usr/bin/env bash
# A whole update of a 1 MiB image beside the protocol's floor, over loopback
# TCP (in process) and over the virtual USB bus (under orvane-sim), in packet
# mode, byte-array mode and with pooled packets.
#   bash bench/update_bench.sh [BUILD_BIN_DIR]
set -euo pipefail
B="${1:-build/bin}"
"$B/update_bench" tcp
fleet=(--module serial=0012AB30,model=4,address=6,blocksize=4096,usb
       --module serial=0012AB31,model=4,address=6,blocksize=4096,uei,usb
       --module serial=0012AB32,model=4,address=6,blocksize=4096,uei,pooled,usb
       --module serial=0000EC00,model=4,address=6,usb)
"$B/orvane-sim" "${fleet[@]}" --run "$B/update_bench" usb | grep -v '^module\|^usb '
