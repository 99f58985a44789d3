#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quick when
# everything is already present.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libssl-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libre2-dev
  libcpp-httplib-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev googletest
  python3 python3-pytest python3-dnspython python3-cryptography python3-requests
  knot-dnsutils bind9-dnsutils dnsperf
  unbound dnsmasq-base knot-resolver dnsdist bind9
  openssl iproute2 util-linux
  # a real systemd in a container for the end-to-end tests (never with the
  # recommends: one of them rewrites this machine's /etc/nsswitch.conf)
  systemd-container debootstrap
  chromium chromium-driver python3-selenium
  g++-mingw-w64-x86-64-posix wine64
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # Debian starts some of the servers it installs; tests start their own.
  for svc in unbound dnsdist named bind9 kresd@1 dnsmasq; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  done
fi
