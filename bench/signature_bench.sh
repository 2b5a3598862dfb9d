#!/usr/bin/env bash
# What checking signatures costs: "Updater -G" of a 4 MiB build from the
# reference update server on loopback (the signature fetched and checked
# before the commit) beside curl fetching the same two replies (the transfer
# alone: a download is never taken unsigned, so there is no unsigned -G to
# compare with), and "Updater -U -f" of a 1 MiB image over TCP/IP to a
# simulated module, signed beside unsigned (-UNSIGNED); each RUNS times,
# alternating, in one run. Prints the mean wall time of each and the ratio
# checked / baseline. The whole runs in a private network namespace of its own
# (finding a device sends multicast). Exits non-zero when a run fails.
#   bash bench/signature_bench.sh [BIN_DIR] [RUNS]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
B="$(cd "${1:-$here/../build/bin}" && pwd)"
runs="${2:-5}"
if [ "${ORVANE_IN_NETNS:-}" != "1" ]; then
  exec bash "$here/../tools/run-in-netns.sh" bash "$0" "$B" "$runs"
fi
source "$here/../scripts/lib.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT
export UPDATER_TRUSTED_KEYS="$work/keys"
mkdir -p "$work/keys" "$work/signed/HubLite2x4"
"$B/deze-tool" keygen "$work/keys/maker.pub" "$work/keys/maker.key"
printf '0012AB3F HubLite2x4\n' > "$work/signed/devices"
printf '99528558 2.11.0\n' > "$work/signed/HubLite2x4/builds"
cat > "$work/big" <<'MANIFEST'
info build=99528558 version=2.11.0 serial=00000000 model=HubLite2x4
loader address=0x20000000 code=1 size=2048
firmware address=0x0 random=2 size=4194304
MANIFEST
"$B/deze-tool" create "$work/big" "$work/signed/HubLite2x4/99528558.deze" > /dev/null
"$B/deze-tool" sign "$work/keys/maker.key" "$work/signed/HubLite2x4/99528558.deze"

now() { date +%s.%N; }
mean() { awk -v t="$1" -v n="$runs" 'BEGIN { printf "%.3f", t / n }'; }
declare -A total=([gs]=0 [gu]=0 [us]=0 [uu]=0)
add() { total[$1]=$(awk -v a="${total[$1]}" -v b="$2" 'BEGIN { print a + b }'); }

"$B/update-server" --repo "$work/signed" --port 0 > "$work/signed.log" 2>&1 &
pids+=($!)
wait_for_line "$work/signed.log" "listening on"
url_s="$(grep -o 'http://[^ ]*' "$work/signed.log" | head -n 1)"
query="sn=0012AB3F&fw=&bld=99528558&no_cal=false"
for i in $(seq 1 "$runs"); do
  rm -rf "$work/store-s" "$work/store-u"
  t0=$(now); "$B/Updater" -G -d 0012AB3F -b 99528558 -u "$url_s" -i "$work/store-s" > /dev/null; t1=$(now)
  curl -sf -o "$work/curl-sig" "$url_s?op=sig&$query"
  curl -sf -o "$work/curl-image" "$url_s?op=deze&$query"; t2=$(now)
  [ -s "$work/curl-image" ] && [ -s "$work/store-s/updater/0012AB3F/99528558.deze" ] || { echo "a download failed" >&2; exit 1; }
  add gs "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  add gu "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')"
done

# -U over TCP/IP: a module on the namespace's interface (198.51.100.1), a 1 MiB image.
"$B/orvane-sim" --module "serial=0012AB3F,model=4,address=6,version=2.10.4,build=99528557,tcp=0,bind=198.51.100.1,rebootms=100,uei" \
  --discovery 198.51.100.1 > "$work/sim.log" 2>&1 &
pids+=($!)
wait_for_line "$work/sim.log" "module 0012AB3F"
cat > "$work/one" <<'MANIFEST'
info build=99528558 version=2.11.0 serial=00000000 model=HubLite2x4
serial-offsets serial=0x20FC descriptor=0x2010
loader address=0x20000000 code=3 size=2048
firmware address=0x0 code=4 size=1048576
MANIFEST
"$B/deze-tool" create "$work/one" "$work/signed.deze" > /dev/null
cp "$work/signed.deze" "$work/unsigned.deze"
"$B/deze-tool" sign "$work/keys/maker.key" "$work/signed.deze"
for i in $(seq 1 "$runs"); do
  t0=$(now); "$B/Updater" -U -d 0012AB3F -f "$work/signed.deze" -i "$work/store-s" > /dev/null; t1=$(now)
  "$B/Updater" -U -UNSIGNED -d 0012AB3F -f "$work/unsigned.deze" -i "$work/store-u" > /dev/null; t2=$(now)
  add us "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
  add uu "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')"
done

printf 'signature check, %d runs each, %d processors\n' "$runs" "$(nproc)"
printf '%-40s %9s %9s %7s\n' "" "checked" "baseline" "ratio"
printf '%-40s %8ss %8ss %7s\n' "-G of a 4 MiB build (baseline: curl)" "$(mean "${total[gs]}")" "$(mean "${total[gu]}")" \
  "$(awk -v a="${total[gs]}" -v b="${total[gu]}" 'BEGIN { printf "%.3f", a / b }')"
printf '%-40s %8ss %8ss %7s\n' "-U -f 1 MiB (baseline: -UNSIGNED)" "$(mean "${total[us]}")" "$(mean "${total[uu]}")" \
  "$(awk -v a="${total[us]}" -v b="${total[uu]}" 'BEGIN { printf "%.3f", a / b }')"
