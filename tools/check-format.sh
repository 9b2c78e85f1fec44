#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted as .clang-format says.
# With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
report=$(clang-format --dry-run "${files[@]}" 2>&1 || true)
if [ -n "$report" ]; then
  echo "$report" | grep 'warning:' | sed 's/:[0-9]*:[0-9]*: warning.*//' | sort | uniq -c >&2
  echo "format: the files above differ from .clang-format (bash tools/check-format.sh --fix)" >&2
  exit 1
fi
echo "format: ${#files[@]} files clean"
