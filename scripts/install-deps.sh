#!/usr/bin/env bash
# scripts/install-deps.sh [build|test|all] -- installs the Debian packages of
# one set and the sets below it (default: build). Idempotent and quick when
# everything is already present.
#
#   build  compiler, build tools and the libraries the program links
#          (all that scripts/run.sh needs)
#   test   + unit and end-to-end test tools (real browsers among them)
#   all    + Windows cross-build and Wine, clang for fuzzing,
#            benchmarks and their peer servers (what CI installs)
#
# Add a package to the one set whose users need it.
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build pkg-config git ca-certificates ccache
  libssl-dev libcurl4-openssl-dev libasio-dev nlohmann-json3-dev libre2-dev
  libcpp-httplib-dev libfmt-dev libidn2-dev libnghttp2-dev
)

TEST=(
  libgtest-dev libgmock-dev googletest
  python3 python3-pytest python3-dnspython python3-cryptography python3-requests
  unbound knot-dnsutils bind9-dnsutils openssl iproute2 util-linux
  # the HTTP/2 fault server of the DoH tests
  python3-h2
  # the Linux firewall rules (their namespace tests run nft)
  nftables
  # a real systemd in a container for the end-to-end tests (never with the
  # recommends: one of them rewrites this machine's /etc/nsswitch.conf)
  systemd-container debootstrap
  lld clang-format
  # the browser guards' end-to-end tests drive real browsers
  chromium chromium-driver python3-selenium firefox-esr
)

ALL=(
  g++-mingw-w64-x86-64-posix wine64
  clang libclang-rt-14-dev
  libbenchmark-dev dnsperf dnsdist dnsmasq-base
  # profiling the load benchmarks
  linux-perf valgrind
)

# Services the packages above start on installation. Only those whose package
# this run installed are stopped again: a server the user already ran stays.
declare -A SERVICES=(
  [unbound]="unbound unbound-resolvconf"
  [dnsdist]="dnsdist"
)

set_name=${1:-build}
case "$set_name" in
  build) PKGS=("${BUILD[@]}") ;;
  test) PKGS=("${BUILD[@]}" "${TEST[@]}") ;;
  all) PKGS=("${BUILD[@]}" "${TEST[@]}" "${ALL[@]}") ;;
  -h|--help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
  *) echo "usage: scripts/install-deps.sh [build|test|all]" >&2; exit 2 ;;
esac

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
((${#missing[@]})) || exit 0

echo "install-deps ($set_name): installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

# Tests and benchmarks start their own servers on their own ports.
for p in "${missing[@]}"; do
  for svc in ${SERVICES[$p]:-}; do
    $SUDO systemctl disable --now "$svc" >/dev/null 2>&1 || true
  done
done
