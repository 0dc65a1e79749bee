#!/usr/bin/env bash
# The tree's C++ layout (.clang-format).
#   scripts/format.sh          reformats every C++ file in place
#   scripts/format.sh --check  lists the files that differ and fails if any does
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f" || bad+=("$f")
  done
  if ((${#bad[@]})); then
    printf 'not formatted (run scripts/format.sh): %s\n' "${bad[@]}" >&2
    exit 1
  fi
  echo "all ${#files[@]} C++ files follow .clang-format"
else
  "$CLANG_FORMAT" --style=file -i "${files[@]}"
fi
