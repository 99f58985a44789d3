#!/usr/bin/env bash
# Installs what building needs (the `build` set), builds, and starts the agent
# on loopback with the embedded defaults, without touching system settings
# (DNS, firewall, browser policies, hosts file). Ctrl-C stops it.
#
# VIGREL_PORT        DNS port on 127.0.0.1 (default 15353; 5353 belongs to mDNS)
# VIGREL_LOCAL_API   address of the status page (default 127.0.0.1:47110)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target lumivale-vigrel
bin=build/dev/lumivale-vigrel
port=${VIGREL_PORT:-15353}
api=${VIGREL_LOCAL_API:-127.0.0.1:47110}
mkdir -p state
"$bin" version
for host in example.com paypa1-login.example nordvpn.com www.google.com; do
  printf '%s: ' "$host"
  "$bin" check -config ./state "$host"
done
cat <<MSG

Starting the agent on 127.0.0.1:$port (configuration in ./state).
Other addresses: VIGREL_PORT=<port> VIGREL_LOCAL_API=<address:port> scripts/run.sh
Try, from another terminal:
  dig @127.0.0.1 -p $port paypa1-login.example     # blocked: 0.0.0.0
  dig @127.0.0.1 -p $port nordvpn.com              # VPN service: NXDOMAIN
  dig @127.0.0.1 -p $port example.com              # forwarded over DNS-over-HTTPS
  $bin check -config ./state www.google.com
The status page is at http://$api/
MSG
exec "$bin" run --no-system-dns -listen "127.0.0.1:$port" -config ./state -local-api "$api"
