#!/usr/bin/env bash
# bench/load/forward.sh [VIGREL_DNS_SERVE] -- the cache-miss forwarding
# comparison: every query a unique name, forwarded to one local unbound DoH
# upstream, one core per server. vigrel-dns-serve over DoH against dnsdist
# with a DoH backend, and dnsdist and unbound forwarding plain DNS as the
# reference for what encryption costs.
#
# The servers and their configurations are the shared peer setup
# (../shared/peers/forward.sh relative to the project root, or PEERS=...);
# it runs in its own network namespace with only loopback, interleaves the
# servers round by round (REPEATS=3, DURATION=10) and bounds every load run.
# This script adds the summary: medians over the rounds of max qps, CPU per
# query, the fixed 5,000 qps run's average and 99th-percentile latency and
# losses, RSS at the end, and the ratios the targets are stated in. The p99
# comes from dnsperf_p99.sh, put first on the peer script's PATH.
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(cd ../.. && pwd)
VBIN=${1:-$ROOT/build/release/vigrel-dns-serve}
PEERS=${PEERS:-$ROOT/../shared/peers}
[ -x "$VBIN" ] || { echo "forward.sh: no $VBIN (build the release preset)" >&2; exit 1; }
[ -f "$PEERS/forward.sh" ] || { echo "forward.sh: no $PEERS/forward.sh" >&2; exit 1; }

OUT=${RESULTS:-$(mktemp -d -t vigrel-forward.XXXXXX)}
mkdir -p "$OUT"
SHIM=$(mktemp -d -t vigrel-dnsperf.XXXXXX)
trap 'rm -rf "$SHIM"' EXIT
VIGREL_DNSPERF=$(command -v dnsperf) || { echo "forward.sh: no dnsperf" >&2; exit 1; }
export VIGREL_DNSPERF
ln -s "$PWD/dnsperf_p99.sh" "$SHIM/dnsperf"
# The machine's load around the run: on a shared machine it is the noise.
cut -d' ' -f1-3 /proc/loadavg > "$OUT/load.txt"
RESULTS="$OUT" PATH="$SHIM:$PATH" bash "$PEERS/forward.sh" "$VBIN" | tee "$OUT/run.txt"
cut -d' ' -f1-3 /proc/loadavg >> "$OUT/load.txt"

python3 - "$OUT" <<'PY' | tee "$OUT/summary.md"
import csv, statistics, sys, re
out = sys.argv[1]
rows = list(csv.DictReader(open(f"{out}/m.tsv"), delimiter="\t"))
mem = {}
for line in open(f"{out}/mem.txt"):
    parts = line.split()
    if parts:
        m = re.search(r"VmRSS:=(\d+)", line)
        mem[parts[0]] = int(m.group(1)) / 1024 if m else float("nan")

def col(server, mode, key):
    vals = []
    for r in rows:
        if r["server"] == server and r["mode"] == mode and r[key] not in ("", None):
            vals.append(float(r[key]))
    return vals

def med(v):
    return statistics.median(v) if v else float("nan")

def p99(server):
    vals = []
    for r in sorted(int(r["run"]) for r in rows if r["server"] == server and r["mode"] == "fixed"):
        try:
            text = open(f"{out}/{server}.fixed.{r}.txt").read()
        except OSError:
            continue
        m = re.search(r"p99 Latency \(s\):\s+([0-9.]+)", text)
        vals.append(float(m.group(1)) * 1000 if m else float("nan"))
    return vals

servers = ["vigrel-doh", "dnsdist-doh", "dnsdist-plain", "unbound-plain"]
fig = {}
print("| server | max qps (median; rounds) | CPU µs/query | avg ms at 5,000 qps (rounds) | p99 ms at 5,000 qps (rounds) | lost at 5,000 qps (rounds) | RSS after MB |")
print("|---|---|---|---|---|---|---|")
for s in servers:
    qps = col(s, "max", "qps")
    cpu = col(s, "max", "cpu")
    per = [c / 100 * 1e6 / q for c, q in zip(cpu, qps) if q > 0]
    avg = col(s, "fixed", "avg_ms")
    lost = col(s, "fixed", "lost")
    tail = p99(s)
    fig[s] = (med(qps), med(per))
    print(f"| {s} | {med(qps):,.0f} ({' / '.join(f'{q:,.0f}' for q in qps)}) | {med(per):.1f} "
          f"| {med(avg):.2f} ({' / '.join(f'{a:.2f}' for a in avg)}) "
          f"| {med(tail):.2f} ({' / '.join(f'{t:.2f}' for t in tail)}) "
          f"| {' / '.join(f'{l:.0f}' for l in lost)} | {mem.get(s, float('nan')):.1f} |")
v, dd, dp = fig["vigrel-doh"], fig["dnsdist-doh"], fig["dnsdist-plain"]
print()
print(f"- max qps: {v[0] / dd[0]:.2f}x dnsdist's DoH backend, {v[0] / dp[0]:.2f}x dnsdist's plain forwarding")
print(f"- CPU per query: {v[1] / dp[1]:.2f}x dnsdist's plain forwarding")
load = [l.strip() for l in open(f"{out}/load.txt")]
print(f"- load average (1/5/15 min) before: {load[0]}, after: {load[-1]} on {__import__('os').cpu_count()} cores")
PY
echo "results: $OUT"
