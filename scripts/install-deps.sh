#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the demo need and
# the machine does not have yet. Safe to run again: it does nothing when all is there.
set -euo pipefail

packages=(
  build-essential cmake ccache pkg-config clang clang-format git
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libusb-1.0-0-dev libhidapi-dev libczmq-dev libcpp-httplib-dev
  umockdev libumockdev-dev
  curl iproute2 util-linux procps
  file lintian
  lpc21isp imx-usb-loader python3
  libsodium-dev minisign
  nlohmann-json3-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
