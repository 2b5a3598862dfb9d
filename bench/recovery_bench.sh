#!/usr/bin/env bash
# Recovery speed, each figure beside its floor measured or computed in the same run:
#  - an LPC recovery of a 256 KiB image over a line paced at 115200 baud at the part's real
#    flash timing, beside the ceiling: the uuencode wire time (45 payload bytes per
#    61-character line plus CR LF, and a checksum line of its own every 20 lines and at the
#    end of each write) plus the time the part is busy (the erase, ERASE_MS per erase
#    command, default the datasheet's 100 ms; programming, 1 ms per 256 bytes);
#  - a live loader of 64 KiB over the emulated USB HID, beside its reports times a bare
#    hidapi report (bench/recovery_hid_bench.cpp).
#   bash bench/recovery_bench.sh [BUILD_BIN_DIR] [ERASE_MS]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
B="${1:-build/bin}"
erase_ms="${2:-100}"
work="$(mktemp -d)"
server=""
cleanup() { stop_pid "$server"; rm -rf "$work"; }
trap cleanup EXIT

size=262144
mkdir -p "$work/repo/BenchL1"
echo "1A2B3C4D BenchL1" > "$work/repo/devices"
echo "11111111 22222222 33333333 44444444 1A2B3C4D 1" > "$work/repo/recovery"
echo "1 1.0.0" > "$work/repo/BenchL1/builds"
cat > "$work/manifest" <<MANIFEST
info build=1 version=1.0.0 serial=1A2B3C4D model=BenchL1
firmware address=0x0 random=5 size=$size
MANIFEST
"$B/deze-tool" create "$work/manifest" "$work/plain.deze" >/dev/null
"$B/deze-tool" encode "$work/plain.deze" "$work/repo/BenchL1/1.deze" 11111111 22222222 33333333 44444444 >/dev/null
"$B/update-server" --repo "$work/repo" --port 0 > "$work/server.log" 2>&1 &
server=$!
wait_for_line "$work/server.log" "listening on"
url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"
echo "lpc,serial=1A2B3C4D,fp=11111111:22222222:33333333:44444444,rom-fault=erase-ms:$erase_ms" > "$work/parts.txt"

cat > "$work/session.sh" <<'SESSION'
U="$1"; url="$2"; store="$3"; out="$4"
port=$(python3 - "$ORVANE_SIM_CONTROL" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"rom 1A2B3C4D\n")
print(s.recv(256).decode().split()[2])
PY
)
start=$(date +%s.%N)
"$U" -U -t RECOVER -s "$port" -o 115200 -u "$url" -i "$store" > "$out"
end=$(date +%s.%N)
echo "wall $start $end" >> "$out"
SESSION
"$B/orvane-sim" --config "$work/parts.txt" --control "$work/control" \
  --run bash "$work/session.sh" "$B/Updater" "$url" "$work/store" "$work/out" > /dev/null

python3 - "$work/out" "$size" "$erase_ms" <<'PY'
import sys, math
out = open(sys.argv[1]).read()
size = int(sys.argv[2])
erase = int(sys.argv[3]) / 1000      # one erase command (sectors 0 to 29)
program = size / 256 * 0.001         # copies to flash
piece, line_bytes, lines_per_sum, baud = 4096, 45, 20, 115200
chars = 0
for start in range(0, size, piece):        # one RAM write per flash piece
    n = min(piece, size - start)
    lines = math.ceil(n / line_bytes)
    for i in range(lines):
        k = min(line_bytes, n - i * line_bytes)
        chars += 1 + 4 * math.ceil(k / 3) + 2   # length character, groups, CR LF
    sums = math.ceil(lines / lines_per_sum)
    chars += sums * (len(str(255 * line_bytes * lines_per_sum)) + 2)  # a checksum line each
wire = chars * 10 / baud
ceiling = wire + erase + program
update = float(out.split("Update time: ")[1].split()[0])
wall = [l for l in out.splitlines() if l.startswith("wall ")][0].split()
total = float(wall[2]) - float(wall[1])
print(f"LPC recovery of {size} bytes at {baud} baud")
print(f"  uuencode wire time:      {wire:7.2f} s  ({chars} characters)")
print(f"  the part's busy time:    {erase + program:7.2f} s  (erase {erase:.2f} s, programming {program:.2f} s)")
print(f"  ceiling (wire + busy):   {ceiling:7.2f} s")
print(f"  recovery (Update time):  {update:7.2f} s  ({update / ceiling:.3f}x the ceiling)")
print(f"  whole run (wall clock):  {total:7.2f} s  ({total / ceiling:.3f}x the ceiling)")
PY

echo "imx,serial=5E6F7081,fp=55555555:66666666:77777777:88888888" > "$work/hid.txt"
echo
"$B/orvane-sim" --config "$work/hid.txt" --run "$B/recovery_hid_bench" 65536 | grep -v '^\(imx\|usb\) '
