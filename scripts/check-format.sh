#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is formatted as .clang-format
# says; lists the files that are not. Fix them with: clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files '*.cpp' '*.h' '*.c')
if [ ${#bad[@]} -ne 0 ]; then
  echo "not formatted (clang-format -i to fix):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "formatting: every file as .clang-format says"
