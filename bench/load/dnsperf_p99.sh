#!/usr/bin/env bash
# Stands in for dnsperf on forward.sh's PATH: a fixed-rate run (-Q) also
# reports the 99th percentile of its answered queries' latencies (dnsperf
# itself prints only the average), from its per-response lines, which are
# not kept. Every other run is dnsperf unchanged.
set -euo pipefail
real=${VIGREL_DNSPERF:?the real dnsperf}
case " $* " in *" -Q "*) ;; *) exec "$real" "$@" ;; esac
lat=$(mktemp -t dnsperf-lat.XXXXXX)
trap 'rm -f "$lat"' EXIT
"$real" -v "$@" | awk -v lat="$lat" '/^> /{print $NF > lat; next} {print}'
sort -g "$lat" | awk '{v[NR] = $1} END {
  if (NR == 0) { print "  p99 Latency (s):      nan"; exit }
  i = int(NR * 0.99 + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR
  printf "  p99 Latency (s):      %.6f (of %d answered)\n", v[i], NR }'
