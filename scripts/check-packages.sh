#!/usr/bin/env bash
# Builds the two Debian packages, installs them with apt, runs the installed
# Updater against the installed simulator (a discovery over the virtual USB
# bus) and the installed update server (a download), and removes them again.
# Needs root (it installs into the system); without root it only builds.
#   bash scripts/check-packages.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
# lintian judges the packages: an error fails the check.
LINTIAN_STRICT=1 bash scripts/package.sh
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "check-packages: not root: the packages were built, not installed" >&2
  exit 0
fi
debs=("$PWD"/build-package/*.deb)
work="$(mktemp -d)"
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
  DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq updater updater-tools >/dev/null 2>&1 || true
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >/dev/null
# Every program with its man page (asked of dpkg: minimal systems may leave
# man pages out of what they unpack), and the udev rule.
for program in Updater orvane-sim update-server deze-tool orvane-share; do
  [ "$(command -v "$program")" = "/usr/bin/$program" ] || { echo "$program is not installed in /usr/bin" >&2; exit 1; }
  dpkg -L updater updater-tools | grep -qx "/usr/share/man/man1/$program.1.gz" || { echo "no man page for $program" >&2; exit 1; }
done
dpkg -L updater | grep -qx /usr/lib/udev/rules.d/60-orvane.rules
# The sharing program runs (serving needs a device; discovery is left to the
# tests, which run it in a network namespace of their own).
usage=$(orvane-share --no-such-option 2>&1 || true)
echo "$usage" | grep -q "usage: orvane-share" || { echo "orvane-share does not run: $usage" >&2; exit 1; }

# Discovery over the installed simulator's virtual USB bus.
out=$(orvane-sim --module serial=0012AB3F,model=4,address=6,version=2.10.4,build=99528558,usb --run Updater -D -i "$work/store")
echo "$out" | grep -q "0012AB3F  06       06      HubLite2x4     2.10.4 (  99528558)" || { echo "$out" >&2; exit 1; }

# A download from the installed update server, of an image made and signed by the installed image tool,
# checked against the maker's key given for the run; the store's copy verifies with minisign too.
dpkg -L updater | grep -qx /usr/share/updater/trusted-keys/README
bash scripts/make-demo-repo.sh "$work/repo" /usr/bin/deze-tool "$work/keys"
update-server --repo "$work/repo" --port 0 > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_line "$work/server.log" "listening on" || { cat "$work/server.log" >&2; exit 1; }
url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"
Updater -G -d 0012AB3F -u "$url" -i "$work/store" -TRUST "$work/keys/maker.pub" > /dev/null
cmp "$work/repo/HubLite2x4/99528558.deze" "$work/store/updater/0012AB3F/99528558.deze"
minisign -V -q -p "$work/keys/maker.pub" -m "$work/store/updater/0012AB3F/99528558.deze"

stop_pid "$server_pid"
server_pid=""
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq updater updater-tools >/dev/null
for program in Updater orvane-sim update-server deze-tool orvane-share; do
  [ ! -e "/usr/bin/$program" ] || { echo "$program is still installed" >&2; exit 1; }
done
echo "packages: built, installed, working against each other, removed"
