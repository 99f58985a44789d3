#!/usr/bin/env bash
# Cross-builds the program for Windows with mingw-w64 (the windows preset)
# and runs it headless under Wine in a fresh prefix: two small programs
# first (the Win32 seam itself, and the Windows logic over it), then the
# executable end to end against the Linux build (tests/wine/test_wine_e2e.py).
# Every Wine process runs inside a network namespace of its own with only
# loopback. What Wine cannot do is detected while running and named as
# skipped. Exits non-zero when the build or any check fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" != "--inside" ]; then
  # The static Windows libraries (cached outside the checkout), then only
  # the executable and the test programs.
  VIGREL_MINGW_PREFIX=$(bash scripts/build-windows-deps.sh)
  export VIGREL_MINGW_PREFIX
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$(nproc)"
  # The Linux build the executable is compared with.
  if [ ! -x build/dev/lumivale-vigrel ]; then
    cmake --preset dev >/dev/null
    cmake --build build/dev --target lumivale-vigrel -j "$(nproc)"
  fi
  unshare_opts=(--net)
  [ "$(id -u)" -eq 0 ] || unshare_opts+=(--map-root-user)
  exec unshare "${unshare_opts[@]}" bash "$0" --inside
fi

ip link set lo up
# An adapter with a default route for the smoke programs to find: both ends
# of a virtual pair stay in this namespace, so nothing leaves it. Where the
# pair cannot be made, the checks that need it say they are skipped.
if ip link add vigrel0 type veth peer name vigrel1 2>/dev/null; then
  ip addr add 192.0.2.1/24 dev vigrel0
  ip link set vigrel0 up
  ip link set vigrel1 up
  ip route add default via 192.0.2.2
else
  export VIGREL_NO_ROUTES=1
fi
export PATH="/usr/lib/wine:$PATH"
if ! command -v wine64 >/dev/null; then
  echo "test-wine: wine64 is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
build=$root/build/windows

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vigrel-wine.XXXXXX")
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
# Command lines and file names beyond ASCII reach the program as Unicode.
export LC_ALL=C.UTF-8
unset DISPLAY
# No Mono or Gecko installers: nothing here needs them, and there is no one
# to answer their prompts.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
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
# One server for all the runs below, so each starts quickly.
wineserver -p
echo "test-wine: prefix ready in $(( $(date +%s) - start ))s"
timeout 300 wine64 "$build/wine/seam_smoke.exe"
echo "test-wine: seam smoke done after $(( $(date +%s) - start ))s"
timeout 300 wine64 "$build/wine/logic_smoke.exe"
echo "test-wine: logic smoke done after $(( $(date +%s) - start ))s"
# The agent runs with loopback alone: outside names fail at once.
ip link del vigrel0 2>/dev/null || true
VIGREL_WIN_EXE="$build/lumivale-vigrel.exe" VIGREL_BIN="$root/build/dev/lumivale-vigrel" \
  PYTHONDONTWRITEBYTECODE=1 timeout 900 /usr/bin/python3 -m pytest -q -rs -s -p no:cacheprovider \
  "$root/tests/wine/test_wine_e2e.py"
echo "test-wine: end to end done after $(( $(date +%s) - start ))s"
