#!/usr/bin/env bash
# A production line's load: 16 "Updater -U" processes at once, each updating
# its own simulated TCP/IP module, beside one update alone, in byte-array mode
# (-m) and in packet mode. Prints the wall time of each, their ratio, and the
# CPU per update (the updaters' own, from the shell's children times).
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

# Children's user+system seconds so far, from the shell's own accounting.
children_cpu() { times | tail -n 1 | awk '{ split($1, u, "m"); split($2, s, "m"); print u[1]*60 + u[2] + s[1]*60 + s[2] }'; }
update() { "$B/Updater" -U $1 -d "$2" -f "$work/image.deze" -i "$work/store-$2" > "$work/out-$2" 2>&1; }
phase() { # FLAGS COUNT -> "wall cpu_per_update"
  local flags="$1" count="$2" pids=() before after start end
  before=$(children_cpu)
  start=$(date +%s.%N)
  for serial in "${serials[@]:0:$count}"; do update "$flags" "$serial" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" || { echo "update failed:"; cat "$work"/out-*; exit 1; }; done
  end=$(date +%s.%N)
  after=$(children_cpu)
  echo "$(echo "$end - $start" | bc) $(echo "($after - $before) / $count" | bc -l)"
}
echo "update of a $kib KiB image over TCP/IP, 16 modules on one simulator, $(nproc) processors"
for mode in "-m" ""; do
  name=$([ -n "$mode" ] && echo "byte arrays (-m)" || echo "packets")
  read -r one one_cpu <<< "$(phase "$mode" 1)"
  # The modules are away 0.5 s after their reboot: back before the next phase.
  sleep 1
  read -r all all_cpu <<< "$(phase "$mode" 16)"
  sleep 1
  printf '  %-18s one: %6.2f s   16 at once: %6.2f s   ratio %5.2f   cpu per update: %5.2f s alone, %5.2f s among 16\n' \
    "$name" "$one" "$all" "$(echo "$all / $one" | bc -l)" "$one_cpu" "$all_cpu"
done
