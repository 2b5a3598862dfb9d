#!/usr/bin/env bash
# Debian's imx_usb and imx_uart (imx-usb-loader), independent serial download
# hosts, against the simulated i.MX ROMs: imx_usb finds the ROM on the virtual
# USB bus through libusb (detaching the kernel's HID driver), and both load an
# image with its vector table, verify it by register reads and jump to it. The
# ROM's RAM is then compared with the image byte for byte and the part must
# have started the code.
#   imx_loader_test.sh ORVANE_SIM   (run inside a private network namespace)
# Exit status 77: imx-usb-loader is not installed (the test is skipped).
set -u
sim="$1"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v imx_usb >/dev/null || ! command -v imx_uart >/dev/null || ! command -v python3 >/dev/null; then
  echo "imx_loader_test: imx-usb-loader or python3 is not installed; skipping" >&2
  exit 77
fi
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
# 6000 bytes for 0x20000000: a vector table at 0x400 (entry 0x20001001, boot data
# behind it: the image's start and length), the rest pseudo-random.
python3 - "$dir/image.bin" <<'PY'
import random, struct, sys
r = random.Random(7)
image = bytearray(r.randrange(256) for _ in range(6000))
struct.pack_into("<11I", image, 0x400, 0x412000D1, 0x20001001, 0, 0, 0x20000420, 0x20000400, 0, 0,
                 0x20000000, len(image), 0)
open(sys.argv[1], "wb").write(image)
PY

cat > "$dir/session.sh" <<'SESSION'
#!/usr/bin/env bash
set -u
dir="$1"; conf="$2"
ctl() { python3 - "$ORVANE_SIM_CONTROL" "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.makefile().readline().strip())
PY
}
# The ROM's RAM must hold the image, and the part must run it.
check() { # serial what
  ctl "rom-ram $1 0x20000000 6000 $dir/ram-$1.bin" > /dev/null
  if ! cmp -s "$dir/image.bin" "$dir/ram-$1.bin"; then echo "$2: the ROM's RAM differs from the image"; return 1; fi
  for _ in $(seq 1 100); do
    case "$(ctl "rom $1")" in *running) echo "$2: loaded, verified, RAM equal to the image, code started"; return 0 ;; esac
    sleep 0.1
  done
  echo "$2: the part did not start the code"; return 1
}
status=0
if timeout 120 imx_usb -v -c "$conf" "$dir/image.bin" > "$dir/usb.log" 2>&1 && grep -q "Verify success" "$dir/usb.log"; then
  check 5E6F7081 "imx_usb" || status=1
else
  echo "imx_usb failed:"; tail -20 "$dir/usb.log"; status=1
fi

# imx_uart reads on after the jump (a real board's loaded code talks on the same
# UART); once it has jumped and the part runs, it is stopped. Its output is
# unbuffered so that the jump shows while it waits.
port="$(ctl "rom 6A6B6C6D" | awk '{print $3}')"
stdbuf -o0 -e0 imx_uart -n -N -v "$port" "$conf/mxrt_usb_work.conf" "$dir/image.bin" > "$dir/uart.log" 2>&1 &
uart=$!
for _ in $(seq 1 1200); do
  grep -q "jumping to" "$dir/uart.log" && break
  kill -0 "$uart" 2>/dev/null || break
  sleep 0.1
done
if grep -q "Verify success" "$dir/uart.log" && grep -q "jumping to 0x20000400" "$dir/uart.log"; then
  check 6A6B6C6D "imx_uart" || status=1
else
  echo "imx_uart failed:"; tail -20 "$dir/uart.log"; status=1
fi
kill "$uart" 2>/dev/null; wait "$uart" 2>/dev/null
exit "$status"
SESSION

"$sim" --module "imx,serial=5E6F7081,fp=55555555:66666666:77777777:88888888" \
  --module "imx,serial=6A6B6C6D,fp=0A0A0A0A:0B0B0B0B:0C0C0C0C:0D0D0D0D,uart" \
  --control "$dir/control" --run bash "$dir/session.sh" "$dir" "$here/data/imx-loader"
