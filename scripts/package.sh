#!/usr/bin/env bash
# Builds the two Debian packages in build-package/:
#   updater_VERSION-1_ARCH.deb        Updater, its udev rule, man page and completion
#   updater-tools_VERSION-1_ARCH.deb  orvane-sim, update-server, deze-tool
# and shows what lintian says of them when it is installed (LINTIAN_STRICT=1:
# an error fails the script).
#   bash scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
rm -f build-package/*.deb
(cd build-package && cpack -G DEB >/dev/null)
ls build-package/*.deb
if command -v lintian >/dev/null; then
  status=0
  for deb in build-package/*.deb; do
    lintian --fail-on error "$deb" || status=$?
  done
  if [ "${LINTIAN_STRICT:-0}" = 1 ]; then exit "$status"; fi
else
  echo "package: lintian is not installed; the packages were not checked" >&2
fi
