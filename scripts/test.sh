#!/usr/bin/env bash
# Builds and runs every test (unit, fuzz corpus replays, end-to-end, the
# sanitizer pass, the Windows side under Wine). Exits non-zero on any failure.
#
# On CI (CI=true) it installs the `all` set and every part must run. Elsewhere
# it installs the `test` set (VIGREL_DEPS=all for everything) and skips, with
# one line each, the parts whose tools are missing. VIGREL_SKIP_ASAN=1 and
# VIGREL_SKIP_WINE=1 leave out the sanitizer pass and the Wine tests.
set -euo pipefail
cd "$(dirname "$0")/.."
ci=false
case "${CI:-}" in true|1) ci=true ;; esac
if $ci; then
  bash scripts/install-deps.sh all
else
  bash scripts/install-deps.sh "${VIGREL_DEPS:-test}"
fi
# The end-to-end tests' container image: built once per machine, outside
# the checkout (quick when it is up to date).
if [ "$(id -u)" -eq 0 ]; then bash tests/support/systemd_container/sdct.sh image; fi
jobs=$(nproc)

# skip PART SET: say which set brings the tools of a part that cannot run.
skip() {
  if $ci; then
    echo "test.sh: $1 cannot run on CI: its tools are missing" >&2
    exit 1
  fi
  echo "test.sh: skipping $1 (scripts/install-deps.sh $2 installs its tools)"
}

# Every cross-folder #include follows the DEPS_ lines of CMakeLists.txt.
python3 scripts/check-includes.py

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

if [ "${VIGREL_SKIP_WINE:-0}" = "1" ]; then
  echo "test.sh: skipping the Windows tests under Wine (VIGREL_SKIP_WINE=1)"
elif command -v x86_64-w64-mingw32-g++-posix >/dev/null && [ -x /usr/lib/wine/wine64 ]; then
  bash scripts/test-wine.sh
else
  skip "the Windows tests under Wine" all
fi
