#!/usr/bin/env bash
# Formats the tree's C and C++ files as .clang-format says (`bash scripts/format.sh`), or, with
# --check, lists the files that are not and fails (CI runs that).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.h')
if [[ "${1:-}" == --check ]]; then
  clang-format --dry-run --Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
