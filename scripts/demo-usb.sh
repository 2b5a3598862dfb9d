#!/usr/bin/env bash
# The USB part of the demo: a simulated fleet on the simulator's virtual USB
# bus (umockdev), and Updater against it through its real libusb code:
# discovery, a firmware update of a module (with a DATA reply the module drops
# on the way, so the retry shows) and of a module behind a USB router, and the
# new versions afterwards. No hardware and no root needed. Updater also looks
# for devices over TCP/IP (by multicast), so all of it runs in a private
# network namespace, with an update server of its own on the namespace's
# loopback when a firmware repository is given.
#   bash scripts/demo-usb.sh BUILD_BIN_DIR STORE SERVER_URL [REPOSITORY]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec bash "$here/../tools/run-in-netns.sh" bash "$0" "$@"
fi
B="${1:-build/bin}"
store="${2:-$(mktemp -d)}"
url="${3:-http://127.0.0.1:9/cgi/u}"
repo="${4:-}"
work="$(mktemp -d)"
source "$here/lib.sh"
server_pid=""
trap 'stop_pid "$server_pid"; rm -rf "$work"' EXIT
if [ -n "$repo" ]; then
  "$B/update-server" --repo "$repo" --port 0 > "$work/server.log" 2>&1 &
  server_pid=$!
  wait_for_line "$work/server.log" "listening on" || true
  url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"
fi

cat > "$work/fleet.txt" <<FLEET
# 0012AB3F loses one DATA reply in its firmware stage: the block is sent again.
serial=0012AB3F,model=4,address=6,version=2.10.4,build=99528557,name=Bench A,usb,fault=drop-data:400
serial=40F5849A,model=5,address=8,version=2.10.3,build=99528556,usb
serial=D272031D,model=15,address=12,version=2.11.0,build=99528558,usb
serial=2181F0EE,model=14,address=4,version=2.10.4,build=99528557,behind=D272031D
serial=2181F0EF,model=18,address=10,version=2.10.3,build=99528556,behind=D272031D
FLEET

cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
source "$4"
U="$1"; store="$2"; url="$5"
step "$U" -D -i "$store"
step "$U" -D -r D272031D -i "$store"
step "$U" -B -d 0012AB3F -u "$url"
# Only what the maker signed is written: an image changed by one byte after it
# was signed is refused before the device receives a packet.
if [ -f "$store/updater/0012AB3F/99528558.deze.minisig" ]; then
  cp "$store/updater/0012AB3F/99528558.deze" "$store/tampered.deze"
  cp "$store/updater/0012AB3F/99528558.deze.minisig" "$store/tampered.deze.minisig"
  printf '\x5A' | dd of="$store/tampered.deze" bs=1 seek=200 conv=notrunc status=none
  step "$U" -U -d 0012AB3F -f "$store/tampered.deze" -i "$store"
  rm -f "$store/tampered.deze" "$store/tampered.deze.minisig"
fi
step "$U" -G -U -d 0012AB3F -u "$url" -i "$store"
step "$U" -G -U -d 2181F0EE -r D272031D -u "$url" -i "$store"
printf '\n\033[1mThe new versions\033[0m\n'
step "$U" -D -i "$store"
step "$U" -D -r D272031D -i "$store"
printf '\n\033[1m(another program holds 40F5849A)\033[0m\n'
"$3" 40F5849A > "$store.holder" & holder=$!
wait_for_line "$store.holder" held || true
step "$U" -D -t USB -i "$store"
stop_pid "$holder"
SESSION

printf '\033[1mSimulated fleet on the virtual USB bus (orvane-sim)\033[0m\n'
"$B/orvane-sim" --config "$work/fleet.txt" --run bash "$work/session.sh" "$B/Updater" "$store" "$B/usb_holder" \
  "$(cd "$(dirname "$0")" && pwd)/lib.sh" "$url"
