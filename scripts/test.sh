#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit, fuzz corpus
# replays, end-to-end). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The end-to-end tests' container image: built once per machine, outside
# the checkout (quick when it is up to date).
if [ "$(id -u)" -eq 0 ]; then bash tests/support/systemd_container/sdct.sh image; fi
jobs=$(nproc)

cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
ctest --preset dev -j "$jobs"

# Sanitizer pass over the unit tests and fuzz corpora (not the end-to-end
# suite, which already ran against the normal build).
if [ "${VIGREL_SKIP_ASAN:-0}" != "1" ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --preset asan -j "$jobs"
fi
bash scripts/test-wine.sh
