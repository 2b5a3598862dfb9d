#!/usr/bin/env bash
# Checks the rooms of the tree: every arrow points down. The include paths
# already make a wrong include fail to compile; this says where, before a build.
#  - firmware/, recovery/ and support/ include no header of app/;
#  - no source of the object interface lies loose in Orvane2/ (it has objects/).
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
app_headers=$(git ls-files 'app/*.h' 'app/**/*.h' | xargs -r -n1 basename | sort -u)
for header in $app_headers; do
  if hits=$(git grep -n "#include [\"<]\(.*/\)\?$header[\">]" -- firmware recovery support); then
    echo "a layer below app/ includes app/'s $header:" >&2
    echo "$hits" >&2
    fail=1
  fi
done
loose=$(git ls-files 'Orvane2/*' | grep -E '^Orvane2/[^/]+\.(c|cpp|h)$' || true)
if [ -n "$loose" ]; then
  echo "sources directly in Orvane2/ (the object interface lives in Orvane2/objects/):" >&2
  echo "$loose" >&2
  fail=1
fi
[ "$fail" -eq 0 ] && echo "layout: every arrow points down"
exit "$fail"
