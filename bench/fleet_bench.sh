#!/usr/bin/env bash
# orvane-fleet against 32 simulated TCP/IP modules: one update after another
# by hand (32 x "Updater -U", the baseline) beside "orvane-fleet update" with
# --jobs 1, 4 and 16, in one run. Prints each run's wall time, its speed-up
# over the baseline, the CPU seconds of the updaters (orvane-fleet and its
# children) and of the simulator meanwhile, whose CPU on a small machine is
# part of what the updates wait for. Each run installs the other of two
# builds (going down with --allow-older), so every run updates all 32;
# orvane-fleet also reads each device back once it has rebooted, which the
# baseline does not. Runs itself in a private network
# namespace: finding modules over TCP/IP sends multicast.
#   bash bench/fleet_bench.sh [BUILD_BIN_DIR] [DEVICES]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec bash "$here/../tools/run-in-netns.sh" bash "$0" "$@"
fi
source "$here/../scripts/lib.sh"
B="$(cd "${1:-build/bin}" && pwd)"
count="${2:-32}"
ip=198.51.100.1
work="$(mktemp -d)"
sim_pid=""
server_pid=""
cleanup() {
  stop_pid "$sim_pid"
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

bash "$here/../scripts/make-demo-repo.sh" "$work/repo" "$B/deze-tool" "$work/keys" > /dev/null
export UPDATER_TRUSTED_KEYS="$work/keys" # the repository's maker key
serials=()
for i in $(seq 1 "$count"); do
  serial=$(printf '%08X' $((0x00B00000 + i)))
  serials+=("$serial")
  echo "serial=$serial,model=4,address=6,version=2.10.3,build=99528556,bind=$ip" >> "$work/fleet.txt"
  echo "$serial HubLite2x4" >> "$work/repo/devices"
done
"$B/update-server" --repo "$work/repo" --port 0 > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_line "$work/server.log" "listening on" || { cat "$work/server.log"; exit 1; }
url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"
"$B/orvane-sim" --config "$work/fleet.txt" --discovery "$ip" > "$work/sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$work/sim.log" "^discovery on" || { cat "$work/sim.log"; exit 1; }
S=(-i "$work/store" -u "$url")
# Both builds in every device's store folder first: the runs measure updates, not downloads.
for serial in "${serials[@]}"; do
  "$B/Updater" -G -d "$serial" -b 99528557 "${S[@]}" > /dev/null
  "$B/Updater" -G -d "$serial" -b 99528558 "${S[@]}" > /dev/null
done

# Sets cpu: user+system seconds of this shell's children so far.
children_cpu() {
  times > "$work/times"
  cpu=$(tail -n 1 "$work/times" | awk '{ split($1, u, "m"); split($2, s, "m"); print u[1]*60 + u[2] + s[1]*60 + s[2] }')
}
# Sets sim_cpu: the simulator's user+system seconds so far.
simulator_cpu() {
  local ticks
  ticks=$(awk '{ print $14 + $15 }' "/proc/$sim_pid/stat")
  sim_cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { print t / hz }')
}
# Waits until every module is back on the network after its reboot.
all_back() {
  "$B/Updater" -D -t TCPIP -i "$work/store" > "$work/back" 2>&1 || true
  [ "$(grep -c "^ *00B" "$work/back" || true)" -ge "$count" ]
}
wait_all_back() {
  for _ in $(seq 1 60); do all_back && return 0; sleep 1; done
  echo "fleet_bench: modules did not come back" >&2
  exit 1
}

build=99528557
printf 'orvane-fleet: %d simulated modules over TCP/IP (73 KiB images), %d processors\n' "$count" "$(nproc)"
printf '  %-30s %9s %9s %14s %14s %8s\n' run "wall (s)" speed-up "updaters CPU" "simulator CPU" failed
baseline=""
for run in baseline 1 4 16; do
  wait_all_back
  children_cpu; before=$cpu; simulator_cpu; sim_before=$sim_cpu
  start=$(date +%s.%N)
  failed=0
  if [ "$run" = baseline ]; then
    label="32 x Updater -U, one by one"
    for serial in "${serials[@]}"; do
      "$B/Updater" -U -d "$serial" -b "$build" "${S[@]}" > /dev/null 2>&1 || failed=$((failed + 1))
    done
  else
    label="orvane-fleet --jobs $run"
    # Every other run goes back to the older build: allowed explicitly.
    "$B/orvane-fleet" update --jobs "$run" --build "$build" --allow-older --report "$work/report-$run.json" \
      "${S[@]}" > "$work/fleet-$run.log" 2>&1 || true
    updated=$(grep -c '"state": "updated"' "$work/report-$run.json" || true)
    failed=$((count - updated))
  fi
  end=$(date +%s.%N)
  children_cpu; simulator_cpu
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  [ -z "$baseline" ] && baseline=$wall
  speedup=$(awk -v a="$baseline" -v b="$wall" 'BEGIN { printf "%.2fx", a / b }')
  ucpu=$(awk -v a="$before" -v b="$cpu" 'BEGIN { printf "%.1f s", b - a }')
  scpu=$(awk -v a="$sim_before" -v b="$sim_cpu" 'BEGIN { printf "%.1f s", b - a }')
  printf '  %-30s %9s %9s %14s %14s %8s\n' "$label" "$wall" "$speedup" "$ucpu" "$scpu" "$failed"
  build=$([ "$build" = 99528557 ] && echo 99528558 || echo 99528557)
done
echo "(the orvane-fleet runs include finding the fleet, about 2 s of discovery, and reading each device back after its update)"
