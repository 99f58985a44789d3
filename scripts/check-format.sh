#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format (clang-format is in the
# test set of scripts/install-deps.sh). With --fix, formats them in place.
# Exits non-zero and names the files that differ.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || {
  echo "check-format: clang-format is missing (scripts/install-deps.sh test installs it)" >&2
  exit 2
}
mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'bench/*.cpp')
if [ "${1:-}" = "--fix" ]; then
  ((${#files[@]} == 0)) || clang-format --style=file -i "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! clang-format --style=file "$f" | cmp -s - "$f"; then
    echo "check-format: $f differs from .clang-format (scripts/check-format.sh --fix)" >&2
    bad=$((bad + 1))
  fi
done
((bad == 0)) || { echo "check-format: $bad file(s) to format" >&2; exit 1; }
