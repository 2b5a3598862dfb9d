#!/usr/bin/env bash
# The network broker's cost: a request and reply through it beside a direct
# link, and 1, 4 and 16 clients sharing one simulated module, in one run.
# Runs in a private network namespace (the broker answers multicast
# discovery on loopback), with a key home of its own; clients speak CURVE.
#   bash bench/broker_bench.sh [BUILD_BIN_DIR] [SECONDS_PER_FIGURE]
set -euo pipefail
cd "$(dirname "$0")/.."
B="${1:-build/bin}"
seconds="${2:-3}"
keys="$(mktemp -d)"
trap 'rm -rf "$keys"' EXIT
ORVANE2_KEYS="$keys/keys" bash tools/run-in-netns.sh "$B/broker_bench" "$seconds"
