#!/usr/bin/env bash
# The fleet part of the demo: a dozen simulated devices on the virtual USB
# bus, on the network and behind a router, and orvane-fleet listing them,
# showing its plan (one hub runs a build newer than the server's and is left
# alone) and updating them all in one command (one drops off the bus as its loader
# starts and is found again; one refuses its first update, and the retry
# absorbs it). Runs in a private network namespace (TCP/IP discovery is
# multicast) with an update server of its own on the namespace's loopback.
#   bash scripts/demo-fleet.sh BUILD_BIN_DIR REPOSITORY [STORE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec bash "$here/../tools/run-in-netns.sh" bash "$0" "$@"
fi
B="${1:-build/bin}"
repo="$2"
work="$(mktemp -d)"
store="${3:-$work/store}"
source "$here/lib.sh"
ip=198.51.100.1
server_pid=""
trap 'stop_pid "$server_pid"; rm -rf "$work"' EXIT

# The fleet's serial numbers join the repository's device list (a copy).
cp -r "$repo" "$work/repo"
cat >> "$work/repo/devices" <<'LIST'
00F1EE01   HubLite2x4
00F1EE02   HubLite2x4
00F1EE03   HubLite2x4
00F1EE04   HubLite2x4
00F1EE05   HubLite2x4
00F1EE06   HubLite2x4
00F1EE07   HubPro3c
00F1EE08   HubPro3c
00F1EE09   ControlM1
00F1EE0A   ControlM1
00F1EE0B   ControlM1
00F1EE0C   HubLite2x4
D272031D   RouterR1
LIST
"$B/update-server" --repo "$work/repo" --port 0 > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_line "$work/server.log" "listening on" || true
url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"

cat > "$work/fleet.txt" <<FLEET
# On USB: three hubs (00F1EE01 drops off the bus as its loader starts and is
# found again late).
serial=00F1EE01,model=4,address=6,version=2.10.3,build=99528556,usb,fault=load-drop:4
serial=00F1EE02,model=4,address=6,version=2.10.3,build=99528556,usb
serial=00F1EE07,model=5,address=8,version=2.10.4,build=99528557,usb
# On the network: hubs, one of them losing a DATA reply (its block is sent again).
# 00F1EE03 refuses its first five PREPAREs: its first update fails, its retry succeeds.
serial=00F1EE03,model=4,address=6,version=2.10.3,build=99528556,bind=$ip,fault=refuse-prepare:5
serial=00F1EE04,model=4,address=6,version=2.10.4,build=99528557,bind=$ip
serial=00F1EE05,model=4,address=6,version=2.11.0,build=99528558,bind=$ip
serial=00F1EE06,model=4,address=6,version=2.10.3,build=99528556,bind=$ip
serial=00F1EE08,model=5,address=8,version=2.10.4,build=99528557,bind=$ip
# A hub that runs a build newer than any the server offers (a pre-release on the
# line): orvane-fleet leaves it as it is and says so.
serial=00F1EE0C,model=4,address=6,version=2.12.0,build=99528600,bind=$ip
# A router on the network with three controllers on its I2C bus.
serial=D272031D,model=15,address=12,version=2.11.0,build=99528558,bind=$ip
serial=00F1EE09,model=14,address=4,version=2.10.4,build=99528557,behind=D272031D
serial=00F1EE0A,model=14,address=8,version=2.10.4,build=99528557,behind=D272031D
serial=00F1EE0B,model=14,address=10,version=2.10.4,build=99528557,behind=D272031D
FLEET

cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
source "$1"
F="$2"; store="$3"; url="$4"; report="$5"
step "$F" status -i "$store" -u "$url"
step "$F" update --dry-run -i "$store" -u "$url"
step "$F" update --jobs 4 -i "$store" -u "$url" --report "$report" --log-dir "$(dirname "$report")/logs"
printf '\n\033[1mThe report\033[0m\n'
cat "$report"
step "$F" status -i "$store" -u "$url"
SESSION

printf '\033[1mSimulated fleet: USB, TCP/IP and a router (orvane-sim)\033[0m\n'
"$B/orvane-sim" --config "$work/fleet.txt" --discovery "$ip" --run \
  bash "$work/session.sh" "$here/lib.sh" "$B/orvane-fleet" "$store" "$url" "$work/report.json" \
  > >(grep -v '^module \|^usb \|^discovery on') 2>&1
