#!/usr/bin/env bash
# Fails when a C++ file is not formatted (Google base, 100 columns; see .clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files -co --exclude-standard -- '*.h' '*.cc' | grep -v '^build/' || true)
((${#files[@]} == 0)) && exit 0
if ! clang-format-19 --dry-run --Werror "${files[@]}" 2>/tmp/norrix-format.log; then
  head -n 40 /tmp/norrix-format.log >&2
  echo "formatting check failed: run clang-format-19 -i on the files above" >&2
  exit 1
fi
