#!/usr/bin/env bash
# bench/load/wine.sh -- blocked-name queries per second of the Windows
# executable under Wine next to the Linux build of the same sources, in the
# same run: each `run --no-system-dns` on loopback, pinned to the same core
# in turn, with dnsperf on other cores. A figure for comparison only: Wine's
# socket layer is not Windows'.
#
# Everything runs in a private network namespace with only loopback and a
# fresh Wine prefix; every load run is bounded (dnsperf -l, timeout).
#
# Settings (environment): WIN_EXE (build/windows/lumivale-vigrel.exe),
# LINUX_BIN (build/dev/lumivale-vigrel), DURATION=10, SERVER_CPU=2,
# PERF_CPUS=4-7, PERF_CLIENTS=8, N_BLOCKED=20000.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
if [ -z "${LOAD_IN_NETNS:-}" ]; then
  exec unshare --net env LOAD_IN_NETNS=1 bash bench/load/wine.sh "$@"
fi
ip link set lo up

WIN_EXE=${WIN_EXE:-$ROOT/build/windows/lumivale-vigrel.exe}
LINUX_BIN=${LINUX_BIN:-$ROOT/build/dev/lumivale-vigrel}
DURATION=${DURATION:-10}
SERVER_CPU=${SERVER_CPU:-2}
PERF_CPUS=${PERF_CPUS:-4-7}
PERF_CLIENTS=${PERF_CLIENTS:-8}
N_BLOCKED=${N_BLOCKED:-20000}

work=$(mktemp -d "${TMPDIR:-/tmp}/vigrel-wine-load.XXXXXX")
export PATH="/usr/lib/wine:$PATH" WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# Names under a domain the built-in rules block (gambling).
for i in $(seq "$N_BLOCKED"); do echo "n$i.casino.com A"; done >"$work/blocked.txt"
timeout 180 wine64 wineboot --init >/dev/null 2>&1
timeout 120 wineserver -w
wineserver -p

port=25353
# measure LABEL CMD...: starts the agent, waits for its first answer, runs
# dnsperf, stops the agent; prints "LABEL qps first-answer-seconds".
measure() {
  local label=$1; shift
  rm -rf "$work/cfg" && mkdir -p "$work/cfg"
  local t0=$EPOCHREALTIME
  taskset -c "$SERVER_CPU" "$@" >"$work/$label.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    kdig @127.0.0.1 -p "$port" +short +time=1 +retry=0 lumivale-vigrel-health.internal A 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  local ready
  ready=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.2f", b-a}')
  local qps
  qps=$(timeout $((DURATION + 30)) taskset -c "$PERF_CPUS" dnsperf -s 127.0.0.1 -p "$port" -d "$work/blocked.txt" \
    -l "$DURATION" -c "$PERF_CLIENTS" -q 500 2>/dev/null | awk '/Queries per second/ {print $4}')
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
  printf '%-22s %12s qps   first answer after %s s\n' "$label" "${qps:-?}" "$ready"
}

echo "blocked names, $DURATION s, server on CPU $SERVER_CPU, dnsperf on $PERF_CPUS ($PERF_CLIENTS clients)"
measure linux "$LINUX_BIN" run --no-system-dns -listen "127.0.0.1:$port" -config "$work/cfg" -local-api off
measure windows-under-wine wine64 "$WIN_EXE" run --no-system-dns -listen "127.0.0.1:$port" \
  -config "Z:${work//\//\\}\\cfg" -local-api off
ls -l "$WIN_EXE" | awk '{printf "exe size: %s bytes\n", $5}'
