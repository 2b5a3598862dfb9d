#!/usr/bin/env bash
# The TCP/IP part of the demo. Runs inside a private network namespace made by
# tools/run-in-netns.sh, so the discovery datagrams never leave it:
#   bash tools/run-in-netns.sh bash scripts/demo-network.sh BUILD_BIN_DIR [STORE]
# Starts a simulated fleet on the namespace's interface 198.51.100.1 (three
# modules on the network, one held by another program, and a router with two
# modules on its I2C bus), runs Updater's discovery against it, updates
# 40F5849A with the build the store downloaded last (the update server is not
# reachable from inside the namespace), and shows the new version.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
B="${1:-build/bin}"
ip=198.51.100.1
work="$(mktemp -d)"
store="${2:-$work/store}"
sim_pid=""
cleanup() {
  stop_pid "$sim_pid"
  rm -rf "$work"
}
trap cleanup EXIT

cat > "$work/fleet.txt" <<FLEET
# serial, model, module address, firmware, name, where it listens
serial=0012AB3F,model=4,address=6,version=2.10.3,build=99528556,bind=$ip
serial=40F5849A,model=5,address=8,version=2.10.4,build=99528557,name=Bench A,bind=$ip
serial=22223333,model=13,address=10,version=2.11.0,build=99528558,bind=$ip,refuse
serial=D272031D,model=15,address=12,version=2.11.0,build=99528558,bind=$ip
serial=2181F0EE,model=14,address=4,version=2.10.4,build=99528557,name=Left arm,behind=D272031D
serial=2181F0EF,model=18,address=10,version=2.10.3,build=99528556,behind=D272031D
FLEET

"$B/orvane-sim" --config "$work/fleet.txt" --discovery "$ip" > "$work/sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$work/sim.log" "^discovery on" || true
printf '\033[1mSimulated fleet (orvane-sim, pid %s)\033[0m\n' "$sim_pid"
cat "$work/sim.log"

U="$B/Updater"
step "$U" -D -t TCPIP -i "$store"
step "$U" -D -r D272031D -t TCPIP -i "$store"
# No server in here: the flow takes the store's latest download ("-u" names one that refuses at once).
step "$U" -U -d 40F5849A -u http://127.0.0.1:9/cgi/u -i "$store"
# The module reboots into the new firmware: it is back on the network 1.5 s later.
sleep 2
step "$U" -D -t TCPIP -i "$store"
