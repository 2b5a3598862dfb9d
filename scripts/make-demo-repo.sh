#!/usr/bin/env bash
# Writes a small firmware repository for the reference update server:
#   scripts/make-demo-repo.sh DIR [DEZE_TOOL] [KEY_DIR]
# Three devices (0012AB3F, a HubLite2x4 with three builds; 40F5849A, a HubPro3c
# with one; 2181F0EE, a ControlM1 with one; RouterR1 builds for the routers a
# fleet adds to the list), a JWT, and a recovery entry.
# For recovery: 1A2B3C4D, a SwitchL1 on an LPC part (fingerprint 11111111
# 22222222 33333333 44444444; its image's firmware is encoded with those
# words), 5E6F7081 and 6A6B6C6D, ControlRTs on i.MX parts (fingerprints
# 55555555 66666666 77777777 88888888 and 0A0A0A0A 0B0B0B0B 0C0C0C0C 0D0D0D0D),
# and DEADDEAD, the live loader the i.MX recovery loads.
# Images are made with deze-tool; each carries the identity record that a
# simulated module takes on when it boots the firmware. Every image is signed
# (BUILD.deze.minisig beside it) with the maker key KEY_DIR/maker.key, made
# there first when missing (default KEY_DIR: DIR.keys); a program that is to
# install them trusts KEY_DIR/maker.pub.
set -euo pipefail
dir="$1"
tool="${2:-$(dirname "$0")/../build/bin/deze-tool}"
keys="${3:-$dir.keys}"
mkdir -p "$keys"
[ -f "$keys/maker.key" ] || "$tool" keygen "$keys/maker.pub" "$keys/maker.key"
mkdir -p "$dir/HubLite2x4" "$dir/HubPro3c" "$dir/ControlM1" "$dir/RouterR1" "$dir/SwitchL1" "$dir/ControlRT" "$dir/LiveLoaderRT" \
  "$dir/.manifests"

cat > "$dir/devices" <<'LIST'
# serial   model
0012AB3F   HubLite2x4
40F5849A   HubPro3c
2181F0EE   ControlM1
1A2B3C4D   SwitchL1
5E6F7081   ControlRT
6A6B6C6D   ControlRT
DEADDEAD   LiveLoaderRT
LIST
cat > "$dir/jwt" <<'LIST'
0012AB3F   eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjAwMTJBQjNGIiwiZmVhdHVyZXMiOlsicG93ZXIiXX0.ZGVtby1zaWduYXR1cmU
LIST
cat > "$dir/recovery" <<'LIST'
# fingerprint words                     serial    build
00000001 00000002 00000003 00000004     0012AB3F  99528557
11111111 22222222 33333333 44444444     1A2B3C4D  99528560
55555555 66666666 77777777 88888888     5E6F7081  99528562
0A0A0A0A 0B0B0B0B 0C0C0C0C 0D0D0D0D     6A6B6C6D  99528562
LIST
printf '99528556 2.10.3\n99528557 2.10.4\n99528558 2.11.0\n' > "$dir/HubLite2x4/builds"
printf '99528558 2.11.0\n' > "$dir/HubPro3c/builds"
printf '99528559 2.11.1\n' > "$dir/ControlM1/builds"
printf '99528558 2.11.0\n' > "$dir/RouterR1/builds"
printf '99528560 2.11.2\n' > "$dir/SwitchL1/builds"
printf '99528562 2.11.3\n' > "$dir/ControlRT/builds"
printf '99528561 1.0.0\n' > "$dir/LiveLoaderRT/builds"

make_image() { # model build version seed
  local manifest="$dir/.manifests/$1-$2"
  cat > "$manifest" <<MANIFEST
info build=$2 version=$3 serial=00000000 model=$1
serial-offsets serial=0x20FC descriptor=0x2010
loader address=0x20000000 code=$4 size=4096 flags=1
firmware address=0x0 code=$(($4 + 1)) size=65536
identity version=$3 build=$2
firmware address=0x40000 fill=0xFF size=8192
MANIFEST
  "$tool" create "$manifest" "$dir/$1/$2.deze" >/dev/null
}
make_image HubLite2x4 99528556 2.10.3 1
make_image HubLite2x4 99528557 2.10.4 2
make_image HubLite2x4 99528558 2.11.0 3
make_image HubPro3c 99528558 2.11.0 4
make_image ControlM1 99528559 2.11.1 5
make_image RouterR1 99528558 2.11.0 10

# Recovery images are not personalised: the server knows the serial number.
cat > "$dir/.manifests/lpc" <<MANIFEST
info build=99528560 version=2.11.2 serial=1A2B3C4D model=SwitchL1
firmware address=0x0 code=6 size=10000
firmware address=0x10000 code=7 size=5000
MANIFEST
"$tool" create "$dir/.manifests/lpc" "$dir/.manifests/lpc.deze" >/dev/null
"$tool" encode "$dir/.manifests/lpc.deze" "$dir/SwitchL1/99528560.deze" 11111111 22222222 33333333 44444444 >/dev/null
cat > "$dir/.manifests/rt" <<MANIFEST
info build=99528562 version=2.11.3 serial=5E6F7081 model=ControlRT
firmware address=0x0 code=8 size=24000
identity version=2.11.3 build=99528562
MANIFEST
"$tool" create "$dir/.manifests/rt" "$dir/ControlRT/99528562.deze" >/dev/null
cat > "$dir/.manifests/live" <<MANIFEST
info build=99528561 version=1.0.0 serial=DEADDEAD model=LiveLoaderRT
loader address=0x20000000 code=9 size=6000
ivt address=0x20000400 entry=0x20001000
entry 0x20000400
firmware address=0x0 fill=0xFF size=256
MANIFEST
"$tool" create "$dir/.manifests/live" "$dir/LiveLoaderRT/99528561.deze" >/dev/null
rm -rf "$dir/.manifests"
for image in "$dir"/*/*.deze; do
  "$tool" sign "$keys/maker.key" "$image" "$(basename "$(dirname "$image")") build $(basename "$image" .deze)"
done
