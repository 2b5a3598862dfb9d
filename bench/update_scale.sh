#!/usr/bin/env bash
# A production line's load: 16 "Updater -U" processes at once, each updating
# its own simulated TCP/IP module, beside one update alone, in byte-array mode
# (the default) and in packet mode (-m false). Prints the wall time of each, their ratio, and the
# CPU per update (each Updater's own user+system time).
# Runs itself in a private network namespace: finding a module over TCP/IP
# sends multicast.
#   bash bench/update_scale.sh [BUILD_BIN_DIR] [FIRMWARE_KIB]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec bash "$here/../tools/run-in-netns.sh" bash "$0" "$@"
fi
source "$here/../scripts/lib.sh"
B="$(cd "${1:-build/bin}" && pwd)"
kib="${2:-256}"
ip=198.51.100.1
work="$(mktemp -d)"
sim_pid=""
cleanup() {
  stop_pid "$sim_pid"
  rm -rf "$work"
}
trap cleanup EXIT

serials=()
for i in $(seq 1 16); do
  serial=$(printf '%08X' $((0x00A00000 + i)))
  serials+=("$serial")
  echo "serial=$serial,model=4,address=6,uei,blocksize=4096,rebootms=500,bind=$ip" >> "$work/fleet.txt"
done
"$B/orvane-sim" --config "$work/fleet.txt" --discovery "$ip" > "$work/sim.log" 2>&1 &
sim_pid=$!
wait_for_line "$work/sim.log" "^discovery on" || { cat "$work/sim.log"; exit 1; }
cat > "$work/manifest" <<MANIFEST
info build=99528558 version=2.11.0 serial=00000000 model=HubLite2x4
serial-offsets serial=0x20FC descriptor=0x2010
loader address=0x20000000 code=3 size=4096 flags=1
firmware address=0x0 code=4 size=$((kib * 1024))
MANIFEST
"$B/deze-tool" create "$work/manifest" "$work/image.deze" > /dev/null

# One update; its own user+system seconds go to cpu-SERIAL (bash's time
# keyword counts the Updater alone, not the shell around it).
# shellcheck disable=SC2086
update() {
  local TIMEFORMAT='%U %S'
  { time "$B/Updater" -U $1 -d "$2" -f "$work/image.deze" -i "$work/store-$2" > "$work/out-$2" 2>&1; } 2> "$work/cpu-$2"
}
# The simulator's user+system seconds so far.
sim_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print ($12 + $13) / hz }' "/proc/$sim_pid/stat"; }
phase() { # FLAGS COUNT -> "wall cpu_per_update simulator_cpu"
  local flags="$1" count="$2" pids=() start end sim_before
  rm -f "$work"/cpu-*
  sim_before=$(sim_cpu)
  start=$(date +%s.%N)
  for serial in "${serials[@]:0:$count}"; do update "$flags" "$serial" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || { echo "update failed:" >&2; cat "$work"/out-* >&2; exit 1; }; done
  end=$(date +%s.%N)
  echo "$(echo "$end - $start" | bc) $(cat "$work"/cpu-* | awk -v n="$count" '{ s += $1 + $2 } END { print s / n }') $(echo "$(sim_cpu) - $sim_before" | bc -l)"
}
echo "update of a $kib KiB image over TCP/IP, 16 modules on one simulator, $(nproc) processors"
for mode in "-m true" "-m false"; do
  name=$([ "$mode" = "-m true" ] && echo "byte arrays" || echo "packets (-m false)")
  read -r one one_cpu one_sim <<< "$(phase "$mode" 1)"
  # The modules are away 0.5 s after their reboot: back before the next phase.
  sleep 1
  read -r all all_cpu all_sim <<< "$(phase "$mode" 16)"
  sleep 1
  printf '  %-18s one: %5.2f s  16 at once: %5.2f s  ratio %4.2f  updater cpu per update: %4.2f s alone, %4.2f s among 16;' \
    "$name" "$one" "$all" "$(echo "$all / $one" | bc -l)" "$one_cpu" "$all_cpu"
  printf ' simulator cpu: %4.2f s, %4.2f s\n' "$one_sim" "$all_sim"
done
