#!/usr/bin/env bash
# The tool's main job, end to end on this machine: installs what is missing,
# builds, and runs Updater against a store of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh normal >/dev/null

U=build/bin/Updater
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@" || echo "(exit status $?)"; }

step "$U"
step "$U" -X 1 -h
step "$U" -D -d 12G4
step "$U" -I -i "$work"
echo
echo "Store directory created: $(find "$work" -type d | sed "s|$work|<store root>|" | tr '\n' ' ')"
