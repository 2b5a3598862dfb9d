#!/usr/bin/env bash
# Debian's lpc21isp, an independent ISP programmer, against the simulated LPC
# ROM: it wipes the part, programs an image and verifies it (R, M) at four
# rates, and the flash is compared byte for byte with the image (lpc21isp
# writes the vector table's checksum into word 7, as for a real part).
#   lpc21isp_test.sh ORVANE_SIM
# Exit status 77: lpc21isp is not installed (the test is skipped).
set -u
sim="$1"
if ! command -v lpc21isp >/dev/null || ! command -v python3 >/dev/null; then
  echo "lpc21isp_test: lpc21isp or python3 is not installed; skipping" >&2
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
python3 -c "import random; r=random.Random(5); open('$dir/fw.bin','wb').write(bytes(r.randrange(256) for _ in range(9000)))"

cat > "$dir/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -u
dir="$1"
ctl() { python3 - "$ORVANE_SIM_CONTROL" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())
PY
}
pty="$(ctl "rom 1A2B3C4D" | awk '{print $3}')"
status=0
for rate in 115200 57600 38400 19200; do
  ctl "rom-reset 1A2B3C4D" > /dev/null
  if ! timeout 120 lpc21isp -bin -wipe -verify -donotstart "$dir/fw.bin" "$pty" "$rate" 14746 > "$dir/lpc21isp.log" 2>&1; then
    echo "lpc21isp at $rate failed:"; tail -20 "$dir/lpc21isp.log"; status=1; continue
  fi
  ctl "rom-flash 1A2B3C4D $dir/flash.bin" > /dev/null
  if ! python3 - "$dir/fw.bin" "$dir/flash.bin" <<'PY'
import struct, sys
image = open(sys.argv[1], "rb").read(); flash = open(sys.argv[2], "rb").read()
words = struct.unpack("<7I", image[:28])
expected = image[:28] + struct.pack("<I", (-sum(words)) & 0xFFFFFFFF) + image[32:]
end = (len(image) + 4095) // 4096 * 4096
if flash[:len(expected)] != expected: sys.exit("the flash differs from the image")
if any(b != 0xFF for b in flash[end:]): sys.exit("flash beyond the image is not erased")
PY
  then echo "flash after lpc21isp at $rate: mismatch"; status=1; continue; fi
  echo "lpc21isp at $rate: programmed and verified, flash equal to the image"
done
exit "$status"
SESSION

"$sim" --module "lpc,serial=1A2B3C4D,fp=1:2:3:4,isp-pin" --control "$dir/control" --run bash "$dir/session.sh" "$dir"
