#!/usr/bin/env bash
# Cross-builds the Win32 side of the platform seam with mingw-w64 into two
# small Windows test programs (the seam itself, and the Windows logic over
# it) and runs them headless under Wine, in a fresh prefix each time. Exits
# non-zero when the build or any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/mingw
cmake -S tests/wine -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"

# Debian keeps the 64-bit loader and server outside the search path.
export PATH="/usr/lib/wine:$PATH"
if ! command -v wine64 >/dev/null; then
  echo "test-wine: wine64 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

prefix=$(mktemp -d /tmp/vigrel-wine.XXXXXX)
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them, and there is no one
# to answer their prompts.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$prefix"
}
trap cleanup EXIT

start=$(date +%s)
timeout 180 wine64 wineboot --init >/dev/null 2>&1
timeout 60 wine64 winecfg -v win10 >/dev/null 2>&1
# A loaded machine can take longer than the service manager's default wait
# for a service process to report in.
timeout 60 wine64 reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout /t REG_DWORD \
  /d 60000 /f >/dev/null 2>&1
# Let the boot's own processes finish before the test starts its own.
timeout 120 wineserver -w
echo "test-wine: prefix ready in $(( $(date +%s) - start ))s"
timeout 300 wine64 "$build/seam_smoke.exe"
echo "test-wine: seam smoke done after $(( $(date +%s) - start ))s"
timeout 300 wine64 "$build/logic_smoke.exe"
