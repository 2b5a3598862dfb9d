#!/usr/bin/env bash
# Configures and builds one flavour of the tree.
#   scripts/build.sh [normal|asan|tsan|nonet] [extra cmake arguments]
# BUILD_TARGETS="a b" builds only those targets.
# Build directories: build/ (normal), build-asan/, build-tsan/, build-nonet/
# (without the device library's network layer, so without CZMQ).
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-normal}"
shift || true
case "$flavour" in
  normal) dir=build; flags=() ;;
  asan)   dir=build-asan; flags=(-DUPDATER_SANITIZE=ON -DUPDATER_BENCH=OFF) ;;
  tsan)   dir=build-tsan; flags=(-DUPDATER_TSAN=ON -DUPDATER_BENCH=OFF) ;;
  nonet)  dir=build-nonet; flags=(-DUPDATER_NETWORK=OFF -DUPDATER_BENCH=OFF) ;;
  *) echo "unknown build flavour: $flavour" >&2; exit 2 ;;
esac

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" "$@" >/dev/null
if [ -n "${BUILD_TARGETS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$(nproc)" --target $BUILD_TARGETS
else
  cmake --build "$dir" -j "$(nproc)"
fi
