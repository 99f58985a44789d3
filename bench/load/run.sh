#!/usr/bin/env bash
# bench/load/run.sh [SERVER ...] -- per-core load comparison on loopback:
# vigrel-dns-serve against dnsdist, unbound and dnsmasq doing the same two
# jobs: answer names of a block list with 0.0.0.0, and answer allowed names
# from cache. SERVER: vigrel dnsdist unbound dnsmasq (default: all four).
#
# Everything runs in a private network namespace that has only loopback, so
# no packet can leave the machine; every load run is bounded (dnsperf -l,
# timeout). The servers are pinned to one core with one worker each and run
# side by side, measured in turn, round by round; dnsperf runs on other
# cores. Results: bench/load/results/<stamp>/ (summary.md,
# measurements.tsv, memory.txt, logs).
#
# The peers' configurations are the shared baseline ones
# (../shared/peers/configs beside the project root); the workload differs from theirs in two
# ways, both so that every server does the same thing as this resolver:
#   - blocked names are subdomains of domains the built-in rule list blocks
#     (nudify, extremism and piracy lists), so this resolver blocks them by
#     its own rules; the peers get the same names as their block list;
#   - the allowed set is 4000 names, because this resolver's cache holds
#     5000 answers.
# The upstream is one unbound answering the allowed names from local data,
# over plain DNS for the peers and over DNS-over-HTTPS for this resolver.
#
# Settings (environment): VIGREL_BIN (vigrel-dns-serve, default
# build/release/vigrel-dns-serve), PEERS (../shared/peers from the project
# root; from a linked worktree, beside the main checkout), REPEATS=2,
# DURATION=10, LAT_DURATION=5, LAT_QPS=20000, SERVER_CPU=2, PERF_CPUS=4-9,
# PERF_THREADS=6, PERF_CLIENTS=24, PERF_OUTSTANDING=200, UPSTREAM_CPUS=10-11,
# N_BLOCKED=50000, N_ALLOWED=4000.
set -euo pipefail
cd "$(dirname "$0")"
HERE=$(pwd)
ROOT=$(cd ../.. && pwd)
if [ -z "${LOAD_IN_NETNS:-}" ]; then
  exec unshare --net env LOAD_IN_NETNS=1 bash ./run.sh "$@"
fi
ip link set lo up

VIGREL_BIN=${VIGREL_BIN:-$ROOT/build/release/vigrel-dns-serve}
if [ -z "${PEERS:-}" ]; then
  PEERS=$ROOT/../shared/peers
  if [ ! -d "$PEERS" ] && common=$(git -C "$ROOT" rev-parse --path-format=absolute --git-common-dir 2>/dev/null); then
    PEERS=$(dirname "$common")/../shared/peers
  fi
fi
[ -d "$PEERS" ] || { echo "run.sh: no peer configurations at $PEERS (set PEERS)" >&2; exit 1; }
PEERS=$(cd "$PEERS" && pwd)
N_BLOCKED=${N_BLOCKED:-50000}
N_ALLOWED=${N_ALLOWED:-4000}
REPEATS=${REPEATS:-2}
DURATION=${DURATION:-10}
LAT_DURATION=${LAT_DURATION:-5}
LAT_QPS=${LAT_QPS:-20000}
SERVER_CPU=${SERVER_CPU:-2}
PERF_CPUS=${PERF_CPUS:-4-9}
PERF_THREADS=${PERF_THREADS:-6}
PERF_CLIENTS=${PERF_CLIENTS:-24}
PERF_OUTSTANDING=${PERF_OUTSTANDING:-200}
UPSTREAM_CPUS=${UPSTREAM_CPUS:-10-11}
UPSTREAM_PORT=5300
UPSTREAM_CTL_PORT=5399
DOH_PORT=5443
SERVERS=${*:-vigrel dnsdist unbound dnsmasq}

WORK=${WORK:-$(mktemp -d -t vigrel-load.XXXXXX)}
RESULTS=${RESULTS:-$WORK/results}
mkdir -p "$WORK" "$RESULTS"; chmod 755 "$WORK"
TSV=$RESULTS/measurements.tsv
printf 'server\tphase\trun\tqps\tavg_ms\tp50_ms\tp99_ms\tlost\trcodes\tserver_cpu_pct\tsteal_pct\n' > "$TSV"

declare -A PORT=([vigrel]=5310 [dnsmasq]=5301 [unbound]=5302 [dnsdist]=5303)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

log() { echo "[$(date +%T)] $*" | tee -a "$RESULTS/log.txt" >&2; }
render() { # template port -> stdout
  sed -e "s|@WORK@|$WORK|g" -e "s|@PORT@|$2|g" -e "s|@UPSTREAM_PORT@|$UPSTREAM_PORT|g" \
      -e "s|@UPSTREAM_CTL_PORT@|$UPSTREAM_CTL_PORT|g" "$PEERS/configs/$1"
}
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
steal() { awk '/^cpu /{t=0; for(i=2;i<=NF;i++) t+=$i; print $9, t}' /proc/stat; }
mem() { awk '/^(VmRSS|VmHWM|Threads):/{sub(/:$/,"",$1); printf "%s=%s%s ", $1, $2, $3}' "/proc/$1/status"; }
upstream_queries() {
  unbound-control -c "$WORK/upstream-unbound.conf" stats_noreset | awk -F= '/^total.num.queries=/{print $2}'
}
start() { # name cmd... ; sets SPID
  local name=$1; shift
  taskset -c "$SERVER_CPU" "$@" > "$RESULTS/$name.log" 2>&1 &
  SPID=$!; PIDS+=("$SPID")
}
stop() {
  kill "$1" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.2; done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
wait_ready() { # port name expected pid
  for _ in $(seq 240); do
    kill -0 "$4" 2>/dev/null || { log "$2 died, see log"; return 1; }
    [ "$(dig +time=1 +tries=1 +short -p "$1" @127.0.0.1 "$2" A 2>/dev/null | tail -1)" = "$3" ] && return 0
    sleep 0.5
  done
  log "timeout waiting for port $1"; return 1
}

perf() { # server phase run qfile pid [extra dnsperf args]
  local s=$1 ph=$2 r=$3 qf=$4 pid=$5; shift 5
  local out="$RESULTS/$s.$ph.$r.txt" c0 c1 s0 s1 t0 t1
  sleep 2  # let the previous server drain what its load left queued
  c0=$(ticks "$pid"); read -r s0 t0 < <(steal)
  timeout 120 taskset -c "$PERF_CPUS" \
    dnsperf -s 127.0.0.1 -p "${PORT[$s]}" -d "$WORK/$qf" -c "$PERF_CLIENTS" -T "$PERF_THREADS" \
      -q "$PERF_OUTSTANDING" -t 2 "$@" > "$out" 2>&1 || true
  c1=$(ticks "$pid"); read -r s1 t1 < <(steal)
  local secs qps avg lost rc p50=- p99=-
  secs=$(awk '/Run time \(s\):/{print $4}' "$out")
  qps=$(awk '/Queries per second:/{printf "%.0f", $4}' "$out")
  avg=$(awk '/Average Latency \(s\):/{printf "%.3f", $4*1000}' "$out")
  lost=$(awk '/Queries lost:/{print $3}' "$out")
  rc=$(awk -F: '/Response codes:/{gsub(/^ +/,"",$2); gsub(/ \([0-9.%]+\)/,"",$2); gsub(/, /,",",$2); gsub(/ /,"=",$2); print $2}' "$out")
  if grep -q '^> ' "$out"; then
    read -r p50 p99 < <(awk '/^> /{print $NF}' "$out" | sort -g |
      awk '{a[NR]=$1} END{if(NR) printf "%.3f %.3f\n", a[int(NR*0.5)]*1000, a[int(NR*0.99)]*1000; else print "- -"}')
    sed -i '/^> /d' "$out"
  fi
  local cpu; cpu=$(awk -v a="$c0" -v b="$c1" -v s="${secs:-0}" 'BEGIN{if(s>0) printf "%.0f", (b-a)/s; else print "-"}')
  local st; st=$(awk -v a="$s0" -v b="$s1" -v c="$t0" -v d="$t1" 'BEGIN{if(d>c) printf "%.1f", 100*(b-a)/(d-c); else print "-"}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$ph" "$r" "${qps:--}" "${avg:--}" "$p50" "$p99" \
    "${lost:--}" "${rc:--}" "$cpu" "$st" >> "$TSV"
  log "$s $ph #$r qps=${qps:--} avg=${avg:--}ms p50=$p50 p99=$p99 lost=${lost:--} rcodes=${rc:--} cpu=${cpu}% steal=${st}%"
}

# --- workload -------------------------------------------------------------
log "work dir: $WORK  results: $RESULTS"
/usr/bin/python3 - "$ROOT/data/rules.json" "$WORK" "$N_BLOCKED" "$N_ALLOWED" <<'EOF'
import json, random, sys
rules, work, nb, na = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lists = json.load(open(rules))["lists"]
domains = [d for k in ("nudify", "extremism", "piracy") for d in lists[k]]
blocked = [f"n{i:05d}.{domains[i % len(domains)]}" for i in range(1, nb + 1)]
allowed = [f"allowed-{i:05d}.example" for i in range(1, na + 1)]
rnd = random.Random("vigrel-load")
def write(name, lines):
    with open(f"{work}/{name}", "w") as f:
        f.write("".join(l + "\n" for l in lines))
write("blocked.names", blocked)
write("allowed.names", allowed)
b, a = blocked[:], allowed[:]
rnd.shuffle(b); rnd.shuffle(a)
write("blocked.qry", [n + " A" for n in b])
write("allowed.qry", [n + " A" for n in a])
write("blocked.unbound.conf", [f'local-zone: "{n}." always_null' for n in blocked])
write("blocked.dnsmasq.conf", [f"address=/{n}/#" for n in blocked])
write("allowed.unbound.conf", [f'local-data: "{n}. 3600 IN A 127.1.{(i // 250) % 250}.{i % 250 + 1}"'
                               for i, n in enumerate(allowed, 1)])
EOF

# One upstream: plain DNS for the peers, DNS-over-HTTPS for vigrel.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -keyout "$WORK/doh-key.pem" -out "$WORK/doh-cert.pem" -subj /CN=doh.test \
  -addext subjectAltName=DNS:doh.test,IP:127.0.0.1 2>/dev/null
chmod 644 "$WORK/doh-key.pem"
render upstream-unbound.conf 0 > "$WORK/upstream-unbound.conf"
sed -i -e "s|^    interface: 127.0.0.1@$UPSTREAM_PORT|&\n    interface: 127.0.0.1@$DOH_PORT\n    https-port: $DOH_PORT\n    http-endpoint: \"/dns-query\"\n    tls-service-key: \"$WORK/doh-key.pem\"\n    tls-service-pem: \"$WORK/doh-cert.pem\"|" \
  "$WORK/upstream-unbound.conf"
taskset -c "$UPSTREAM_CPUS" unbound -d -c "$WORK/upstream-unbound.conf" > "$RESULTS/upstream.log" 2>&1 &
UPID=$!; PIDS+=("$UPID")
wait_ready "$UPSTREAM_PORT" allowed-00001.example 127.1.0.2 "$UPID"
log "upstream unbound pid $UPID on 127.0.0.1:$UPSTREAM_PORT (plain) and :$DOH_PORT (DoH)"

cat > "$WORK/vigrel.json" <<EOF
{"listen": ["127.0.0.1:${PORT[vigrel]}"],
 "upstreams": [{"url": "https://doh.test:$DOH_PORT/dns-query", "addrs": ["127.0.0.1"], "noPin": true}],
 "caFile": "$WORK/doh-cert.pem"}
EOF

{ echo "# versions"; dnsperf -h 2>&1 | grep Version; unbound -V | head -1; dnsmasq --version | head -1
  dnsdist --version | head -1; uname -r; nproc; } > "$RESULTS/versions.txt" 2>&1

# All servers run side by side on the same core; only the one under load is
# busy. Measurements go round by round over the servers, so that drifting
# load from other tenants of a shared machine falls on all of them alike.
declare -A SPIDS
for s in $SERVERS; do
  p=${PORT[$s]}
  case $s in
    vigrel)  cp "$WORK/vigrel.json" "$RESULTS/vigrel.conf.rendered"
             start vigrel "$VIGREL_BIN" -config "$WORK/vigrel.json" ;;
    dnsmasq) render dnsmasq.conf "$p" > "$WORK/dnsmasq.conf"; cp "$WORK/dnsmasq.conf" "$RESULTS/"
             start dnsmasq dnsmasq --conf-file="$WORK/dnsmasq.conf" ;;
    unbound) render unbound.conf "$p" > "$WORK/unbound.conf"; cp "$WORK/unbound.conf" "$RESULTS/"
             start unbound unbound -d -c "$WORK/unbound.conf" ;;
    dnsdist) render dnsdist.conf "$p" > "$WORK/dnsdist.conf"; cp "$WORK/dnsdist.conf" "$RESULTS/"
             start dnsdist dnsdist --supervised --disable-syslog -C "$WORK/dnsdist.conf" ;;
    *) log "unknown server $s"; continue ;;
  esac
  SPIDS[$s]=$SPID
done
first=$(head -1 "$WORK/blocked.names")
READY=""
for s in $SERVERS; do
  [ -n "${SPIDS[$s]:-}" ] || continue
  if wait_ready "${PORT[$s]}" "$first" 0.0.0.0 "${SPIDS[$s]}"; then READY="$READY $s"; fi
done
log "ready:$READY"
sleep 2
for s in $READY; do
  p=${PORT[$s]}
  echo "$s idle: $(mem "${SPIDS[$s]}")" | tee -a "$RESULTS/memory.txt"
  { echo "# $s"; dig -p "$p" @127.0.0.1 "x.$first" AAAA +noall +comments +answer
    dig -p "$p" @127.0.0.1 allowed-00002.example A +noall +comments +answer; } >> "$RESULTS/sanity.txt" 2>&1
done

# Round r starts with the r-th server, so no server always follows the same one.
order() { local a=($READY) n i; n=${#a[@]}; for ((i = 0; i < n; i++)); do echo -n "${a[$(( (i + $1) % n ))]} "; done; }
for r in $(seq "$REPEATS"); do
  for s in $(order "$r"); do perf "$s" blocked "$r" blocked.qry "${SPIDS[$s]}" -l "$DURATION"; done
  for s in $(order "$r"); do perf "$s" blocked-lat "$r" blocked.qry "${SPIDS[$s]}" -l "$LAT_DURATION" -Q "$LAT_QPS" -v; done
done
for s in $READY; do echo "$s after-blocked: $(mem "${SPIDS[$s]}")" | tee -a "$RESULTS/memory.txt"; done

declare -A U0 U1
for s in $READY; do
  U0[$s]=$(upstream_queries)
  perf "$s" warmup 1 allowed.qry "${SPIDS[$s]}" -n 1 -l 60 -Q 500
  perf "$s" warmup 2 allowed.qry "${SPIDS[$s]}" -n 1 -l 60 -Q 2000
  U1[$s]=$(upstream_queries)
done
u1=$(upstream_queries)
for r in $(seq "$REPEATS"); do
  for s in $(order "$r"); do perf "$s" cached "$r" allowed.qry "${SPIDS[$s]}" -l "$DURATION"; done
  for s in $(order "$r"); do perf "$s" cached-lat "$r" allowed.qry "${SPIDS[$s]}" -l "$LAT_DURATION" -Q "$LAT_QPS" -v; done
done
u2=$(upstream_queries)
for s in $READY; do
  log "$s upstream queries during warm-up: $((U1[$s] - U0[$s]))"
  printf '%s\tupstream\t0\t-\t-\t-\t-\t-\twarmup=%s,cached(all)=%s\t-\t-\n' "$s" $((U1[$s] - U0[$s])) $((u2 - u1)) >> "$TSV"
  echo "$s after-cached: $(mem "${SPIDS[$s]}")" | tee -a "$RESULTS/memory.txt"
done
log "upstream queries during all cached runs: $((u2 - u1)) (dnsdist health checks included)"
for s in $READY; do stop "${SPIDS[$s]}"; done

stop "$UPID"
"$PEERS/summarize.sh" "$RESULTS" | tee "$RESULTS/summary.md"
