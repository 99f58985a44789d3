#!/usr/bin/env bash
# Cross-builds the program for Windows with mingw-w64 (the windows preset)
# with two small test programs (the Win32 seam itself, and the Windows logic
# over it) and runs them headless under Wine, in a fresh prefix each time.
# Exits non-zero when the build or any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."

# The static Windows libraries (cached outside the checkout), then only the
# executable and the test programs.
VIGREL_MINGW_PREFIX=$(bash scripts/build-windows-deps.sh)
export VIGREL_MINGW_PREFIX
build=build/windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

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
timeout 300 wine64 "$build/wine/seam_smoke.exe"
echo "test-wine: seam smoke done after $(( $(date +%s) - start ))s"
timeout 300 wine64 "$build/wine/logic_smoke.exe"
