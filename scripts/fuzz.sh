#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   scripts/fuzz.sh               a short fixed number of runs per target (what CI does)
#   scripts/fuzz.sh 600           each target for 600 seconds
# Findings (crash-*, leak-*, timeout-*) are written to fuzz-build/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B fuzz-build -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF -DUPDATER_BENCH=OFF >/dev/null
targets=$(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/\.cpp$//')
cmake --build fuzz-build -j "$(nproc)" --target $targets

mkdir -p fuzz-build/findings
for target in $targets; do
  name="${target%_fuzz}"
  corpus="fuzz-build/corpus/$name"
  mkdir -p "$corpus"
  if [ -n "$seconds" ]; then limit=(-max_total_time="$seconds"); else limit=(-runs=20000); fi
  echo "== $target ${limit[*]}"
  fuzz-build/bin/"$target" "${limit[@]}" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=fuzz-build/findings/"$name"- -print_final_stats=1 \
    "$corpus" "fuzz/corpus/$name" 2>&1 | grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY|Done)' || true
  if ls fuzz-build/findings/"$name"-* >/dev/null 2>&1; then
    echo "$target: findings in fuzz-build/findings/" >&2
    exit 1
  fi
done
