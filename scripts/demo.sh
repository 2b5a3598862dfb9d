#!/usr/bin/env bash
# The tool's main job, end to end on this machine: installs what is missing,
# builds, starts the reference update server on loopback with a demo firmware
# repository, and runs Updater against it with a store of its own; then finds
# and updates a simulated fleet on a virtual USB bus, recovers bricked parts
# through their simulated boot ROMs, shares one module between programs
# through the network broker, and works over TCP/IP in a private network
# namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
bash scripts/build.sh normal >/dev/null

B=build/bin
work="$(mktemp -d)"
server_pid=""
cleanup() {
  stop_pid "$server_pid"
  rm -rf "$work"
}
trap cleanup EXIT

# The maker's key pair; every build of the repository is signed with it, and
# this host trusts its public key (on a real host: a .pub file in
# /etc/updater/trusted-keys/; here, for the demo's own programs, through
# UPDATER_TRUSTED_KEYS).
mkdir -p "$work/keys"
"$B/deze-tool" keygen "$work/keys/maker.pub" "$work/keys/maker.key"
bash scripts/make-demo-repo.sh "$work/repo" "$B/deze-tool" "$work/keys"
export UPDATER_TRUSTED_KEYS="$work/keys"
printf '\n\033[1mThe maker key this host trusts, and a build signed with it\033[0m\n'
cat "$work/keys/maker.pub"
cat "$work/repo/HubLite2x4/99528558.deze.minisig"
"$B/update-server" --repo "$work/repo" --port 0 > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_line "$work/server.log" "listening on" || true
url="$(grep -o 'http://[^ ]*' "$work/server.log" | head -n 1)"
echo "Reference update server: $url (pid $server_pid), repository $work/repo"

U="$B/Updater"
S=(-i "$work/store")
step "$U"
step "$U" -B -d 0012AB3F -u "$url"
step "$U" -G -d 0012AB3F -u "$url" "${S[@]}"
step "$U" -G -d 0012AB3F -b 99528556 -u "$url" "${S[@]}"
step "$U" -L -d 0012AB3F "${S[@]}"
step "$U" -J -d 0012AB3F -u "$url"
step "$U" -G -d 0012AB3F -b 12345 -u "$url" "${S[@]}"
step "$U" -G -d 40F5849A -u "$url" "${S[@]}"
step "$B/deze-tool" info "$work/store/updater/0012AB3F/99528558.deze"
# What the store holds verifies with Debian's minisign too.
step minisign -V -p "$work/keys/maker.pub" -m "$work/store/updater/0012AB3F/99528558.deze"
# A key this host does not trust: the same build signed by another key is refused, and the store keeps what it had.
"$B/deze-tool" keygen "$work/other.pub" "$work/other.key"
cp -r "$work/repo" "$work/repo-other"
"$B/deze-tool" sign "$work/other.key" "$work/repo-other/HubPro3c/99528558.deze" "not the maker"
"$B/update-server" --repo "$work/repo-other" --port 0 > "$work/server-other.log" 2>&1 &
other_pid=$!
wait_for_line "$work/server-other.log" "listening on" || true
other_url="$(grep -o 'http://[^ ]*' "$work/server-other.log" | head -n 1)"
step "$U" -G -d 40F5849A -u "$other_url" "${S[@]}"
stop_pid "$other_pid"
printf '\n\033[1mThe store\033[0m\n'
(cd "$work/store" && find . | sort)
printf '\n\033[1mupdater/0012AB3F/.settings\033[0m\n'
cat "$work/store/updater/0012AB3F/.settings"
printf '\n\033[1mRequests the server saw\033[0m\n'
cat "$work/server.log"

printf '\n\033[1mDevices on USB\033[0m\n'
bash scripts/demo-usb.sh "$B" "$work/store" "$url" "$work/repo" || echo "(exit status $?)"

printf '\n\033[1mRecovery through the boot ROMs\033[0m\n'
bash scripts/demo-recovery.sh "$B" "$work/store" "$url" || echo "(exit status $?)"

printf '\n\033[1mLive values, a store slot and a factory record (examples/live_values)\033[0m\n'
bash scripts/demo-streaming.sh "$B" || echo "(exit status $?)"

printf '\n\033[1mOne module shared by two programs at once (tools/orvane-share), in a private network namespace\033[0m\n'
status=0
bash tools/run-in-netns.sh bash scripts/demo-sharing.sh "$B" || status=$?
if [ "$status" -eq 77 ]; then
  echo "(skipped: a private network namespace needs root or user namespaces)"
elif [ "$status" -ne 0 ]; then
  echo "(exit status $status)"
fi

printf '\n\033[1mDevices over TCP/IP, in a private network namespace\033[0m\n'
status=0
bash tools/run-in-netns.sh bash scripts/demo-network.sh "$B" "$work/store" || status=$?
if [ "$status" -eq 77 ]; then
  echo "(skipped: a private network namespace needs root or user namespaces)"
elif [ "$status" -ne 0 ]; then
  echo "(exit status $status)"
fi

printf '\n\033[1mA whole fleet in one command (orvane-fleet), in a private network namespace\033[0m\n'
status=0
bash scripts/demo-fleet.sh "$B" "$work/repo" || status=$?
if [ "$status" -eq 77 ]; then
  echo "(skipped: a private network namespace needs root or user namespaces)"
elif [ "$status" -ne 0 ]; then
  echo "(exit status $status)"
fi
