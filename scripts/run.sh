#!/usr/bin/env bash
# Installs what is missing, builds, and runs the product on its embedded
# defaults without touching system settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)" --target lumivale-vigrel
bin=build/dev/lumivale-vigrel
"$bin" version
"$bin" rules
for host in example.com paypa1-login.example nordvpn.com www.google.com printer; do
  printf '%s: ' "$host"
  "$bin" check "$host"
done
