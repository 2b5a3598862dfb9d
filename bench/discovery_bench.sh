#!/usr/bin/env bash
# "Updater -D -t TCPIP" against 1, 10 and 50 simulated modules, inside a
# private network namespace: the wall time beyond the 2-second listening
# window, per module (median of 3 runs each).
#   sudo bash bench/discovery_bench.sh        (needs a normal build)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec tools/run-in-netns.sh bash "$0" "$@"
fi
B=build/bin
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for n in 1 10 50; do
  args=()
  for i in $(seq 1 "$n"); do
    args+=(--module "serial=$(printf '%08X' $((0x10000000 + i))),model=4,address=6,version=2.10.4,build=$i,name=M$i,bind=198.51.100.1")
  done
  "$B/orvane-sim" --discovery 198.51.100.1 "${args[@]}" > "$work/sim.log" 2>&1 &
  sim=$!
  for _ in $(seq 1 100); do grep -q "^discovery on" "$work/sim.log" && break; sleep 0.05; done
  times=()
  for run in 1 2 3; do
    start=$(date +%s%N)
    "$B/Updater" -D -t TCPIP -i "$work/store" > "$work/out.txt"
    end=$(date +%s%N)
    rows=$(grep -c '^    [0-9A-F]\{8\}  ' "$work/out.txt" || true)
    [ "$rows" -eq "$n" ] || { echo "expected $n rows, got $rows" >&2; kill "$sim"; exit 1; }
    times+=($(( (end - start) / 1000000 )))
  done
  kill "$sim"; wait "$sim" 2>/dev/null || true
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 2p)
  beyond=$((median - 2000))
  printf '%3d modules: %5d ms total (median of 3), %5d ms beyond the 2 s window, %6.1f ms per module\n' \
    "$n" "$median" "$beyond" "$(echo "$beyond $n" | awk '{print $1/$2}')"
done
