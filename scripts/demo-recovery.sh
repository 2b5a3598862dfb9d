#!/usr/bin/env bash
# The recovery part of the demo: bricked parts waiting in their boot ROMs,
# simulated beside the fleet (an LPC ISP ROM on a pseudo-terminal paced at
# the line's rate, i.MX serial download ROMs on USB HID and on a UART), and
# Updater reading their fingerprints (-N) and recovering each kind
# (-U -t RECOVER) with images the update server names for the fingerprints.
# No hardware and no root needed.
#   bash scripts/demo-recovery.sh BUILD_BIN_DIR STORE SERVER_URL
set -euo pipefail
B="${1:-build/bin}"
store="${2:-$(mktemp -d)}"
url="${3:-http://127.0.0.1:9/cgi/u}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat > "$work/parts.txt" <<PARTS
lpc,serial=1A2B3C4D,fp=11111111:22222222:33333333:44444444
imx,serial=5E6F7081,fp=55555555:66666666:77777777:88888888,model=4
imx,serial=6A6B6C6D,fp=0A0A0A0A:0B0B0B0B:0C0C0C0C:0D0D0D0D,model=4,uart
PARTS

cat > "$work/session.sh" <<'SESSION'
#!/usr/bin/env bash
source "$3"
U="$1"; store="$2"; url="$4"; parts="$5"
wait_for_line "$parts" "^imx 6A6B6C6D" || true
lpc=$(awk '/^lpc 1A2B3C4D/ {print $4}' "$parts")
uart=$(awk '/^imx 6A6B6C6D/ {print $4}' "$parts")
printf '\nLPC part on %s, i.MX parts on USB and on %s\n' "$lpc" "$uart"
step "$U" -N -s "$lpc" -u "$url" -i "$store"
step "$U" -N -s USB -u "$url" -i "$store"
step "$U" -U -t RECOVER -s "$lpc" -o 57600 -u "$url" -i "$store"
step "$U" -U -t RECOVER -s USB -u "$url" -i "$store"
step "$U" -U -t RECOVER -s "$uart" -u "$url" -i "$store"
printf '\n\033[1mThe recovered i.MX parts, running their new firmware\033[0m\n'
sleep 2 # they reboot into it
step "$U" -D -t USB -i "$store"
SESSION

printf '\033[1mBricked parts in their boot ROMs (orvane-sim)\033[0m\n'
# The simulator prints where each part is before it starts the session.
"$B/orvane-sim" --config "$work/parts.txt" --run bash "$work/session.sh" "$B/Updater" "$store" \
  "$(cd "$(dirname "$0")" && pwd)/lib.sh" "$url" "$work/where" | tee "$work/where"
