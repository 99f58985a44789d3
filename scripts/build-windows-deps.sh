#!/usr/bin/env bash
# Builds the libraries the Windows executable links statically — OpenSSL,
# zlib, nghttp2, libcurl (HTTP and HTTPS only), RE2 and cpp-httplib's header —
# from Debian's own source packages with mingw-w64 (POSIX threads), into a
# prefix cached outside the checkout and keyed by the package versions:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/lumivale-vigrel/mingw-<versions>
#
# A run with that prefix present only refreshes the private source index and
# takes seconds. The prefix's path is the one line this prints on standard
# output (progress goes to standard error); it is also written to
# .../lumivale-vigrel/mingw-current, where cmake/mingw-toolchain.cmake finds
# it. A failed step stops the script naming the package and the step.
#
# Environment: JOBS (default: the CPUs this process may use),
# VIGREL_CACHE_DIR (default: the folder above).
#
# The system's apt configuration is only read: the source entries are made
# at run time in a temporary folder from the machine's own apt sources (same
# URIs and suites, Types: deb-src), so no mirror is named here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

HOST=x86_64-w64-mingw32
JOBS=${JOBS:-$(nproc)}
CACHE=${VIGREL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivale-vigrel}
# Bump when the recipe below changes what lands in the prefix.
RECIPE=3
PACKAGES=(openssl zlib nghttp2 curl re2 cpp-httplib)

# Folders OpenSSL compiles in for its configuration, engines and providers.
# Its default is a path under the build prefix, which Windows reads as
# C:\<that path>, a folder any user may create. These are admin-only; the
# configuration is never loaded anyway (no-autoload-config).
OSSL_DIRS=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
           "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
           "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

say() { printf 'build-windows-deps: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

for t in $HOST-gcc-posix $HOST-g++-posix $HOST-ar $HOST-ranlib cmake ninja perl python3 dpkg-source dpkg-deb apt-get; do
  command -v "$t" >/dev/null || die "missing tool $t (scripts/install-deps.sh installs it)"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vigrel-mingw-deps.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
LOGS=$tmp/logs
mkdir -p "$LOGS"
t0=$EPOCHREALTIME
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN{printf "%.1f", b-a}'; }

# step PACKAGE STEP CMD...: runs CMD with its output in a log; on failure
# names both and shows the log's end.
step() {
  local pkg=$1 name=$2; shift 2
  local log="$LOGS/$pkg.$name.log" t=$EPOCHREALTIME
  if ! "$@" >"$log" 2>&1; then
    say "FAILED: $pkg: $name"
    tail -n 40 "$log" >&2
    exit 1
  fi
  say "  $pkg: $name ($(elapsed "$t") s)"
}

# ---------------------------------------------------------------------------
# A private apt index of source packages, made from the machine's sources.

# apt_conf DIR TYPE: writes DIR/parts/vigrel.sources with every configured
# Debian entry turned into TYPE (deb-src or deb).
apt_conf() {
  local dir=$1 type=$2
  mkdir -p "$dir/parts" "$dir/lists/partial" "$dir/cache/archives/partial"
  local out="$dir/parts/vigrel.sources"
  : >"$out"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v t="$type" 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*(^|[ \t])deb([ \t\n]|$)/ { sub(/Types:[^\n]*/, "Types: " t); print }' "$f" >>"$out"
  done
  # One-line entries: "deb [options] URI suite components".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n "s/^[[:space:]]*deb[[:space:]]\+/$type /p" "$f" >>"$dir/parts/vigrel.list"
  done
  [ -s "$out" ] || [ -s "$dir/parts/vigrel.list" ] || return 1
}
apt_opts() {
  printf '%s\n' -o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$1/parts" \
    -o "Dir::State::Lists=$1/lists" -o "Dir::Cache=$1/cache"
}
mapfile -t SRC_APT < <(apt_opts "$tmp/apt-src")
apt_conf "$tmp/apt-src" deb-src || die "apt: no Debian entries in /etc/apt to derive source entries from"
step apt update apt-get "${SRC_APT[@]}" update

SRC=$tmp/src
mkdir -p "$SRC"

# Every version of a source package in the index, newest first.
versions_of() {
  local -a vs
  mapfile -t vs < <(apt-cache "${SRC_APT[@]}" showsrc "$1" 2>/dev/null | awk -v p="$1" '
    /^Package: / { pk = substr($0, 10) }
    /^Version: / { if (pk == p) print substr($0, 10) }' | sort -u)
  local i j t
  for ((i = 1; i < ${#vs[@]}; i++)); do
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${vs[j]}" gt "${vs[j-1]}" || break
      t=${vs[j]} vs[j]=${vs[j-1]} vs[j-1]=$t
    done
  done
  printf '%s\n' "${vs[@]}"
}

# fetch PACKAGE VERSION: downloads that source package into SRC.
fetch() {
  mkdir -p "$SRC/$1"
  (cd "$SRC/$1" && apt-get "${SRC_APT[@]}" source --download-only "$1=$2") >"$LOGS/$1.download.log" 2>&1
}

# The newest version of each package whose files the mirror serves (a
# security update's sources are sometimes missing while its index entry is
# there). What was found for an index is remembered, so a later run against
# the same index downloads nothing.
declare -A VER
index_id=$(cat "$tmp/apt-src/lists/"*Release 2>/dev/null | sha256sum | cut -c1-16)
resolved=$CACHE/resolved/$index_id
if [ -f "$resolved" ]; then
  while read -r p v; do VER[$p]=$v; done <"$resolved"
fi
for p in "${PACKAGES[@]}"; do
  [ -n "${VER[$p]:-}" ] && continue
  mapfile -t cands < <(versions_of "$p")
  [ ${#cands[@]} -gt 0 ] || die "FAILED: $p: version lookup (no source package in the index)"
  for v in "${cands[@]}"; do
    if fetch "$p" "$v"; then VER[$p]=$v; break; fi
    say "  $p: $v is not served, trying an older one"
    rm -rf "${SRC:?}/$p"
  done
  [ -n "${VER[$p]:-}" ] || { tail -n 20 "$LOGS/$p.download.log" >&2; die "FAILED: $p: download (no version of it is served)"; }
  say "  $p: $v"
done
mkdir -p "$CACHE/resolved"
for p in "${PACKAGES[@]}"; do printf '%s %s\n' "$p" "${VER[$p]}"; done >"$resolved"

compiler=$($HOST-gcc-posix -dumpfullversion 2>/dev/null || $HOST-gcc-posix -dumpversion)
runtime=$(dpkg-query -W -f '${Version}' mingw-w64-x86-64-dev 2>/dev/null || echo unknown)
versions=""
for p in "${PACKAGES[@]}"; do versions+="${p}-${VER[$p]}_"; done
# Make and pkg-config take a colon (an epoch) in a path for a separator.
key="${versions}gcc-${compiler}_mingw-${runtime}_r${RECIPE}"
key=${key//:/.}
PREFIX=$CACHE/mingw-$key

finish() {
  printf '%s\n' "$PREFIX" >"$CACHE/mingw-current"
  printf '%s\n' "$PREFIX"
  exit 0
}
[ -f "$PREFIX/.complete" ] && { say "cached: $PREFIX ($(elapsed "$t0") s)"; finish; }

# One build at a time per cache; whoever waited finds the prefix made.
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
[ -f "$PREFIX/.complete" ] && { say "cached: $PREFIX ($(elapsed "$t0") s)"; finish; }
say "building into $PREFIX (JOBS=$JOBS)"
# A prefix without its completion mark is what an interrupted run left.
rm -rf "$PREFIX"
stage=$PREFIX
mkdir -p "$stage"
BLD=$tmp/build
mkdir -p "$BLD"
for p in "${PACKAGES[@]}"; do
  if ! ls "$SRC/$p"/*.dsc >/dev/null 2>&1; then
    fetch "$p" "${VER[$p]}" || { tail -n 20 "$LOGS/$p.download.log" >&2; die "FAILED: $p: download"; }
  fi
  d=$(ls "$SRC/$p"/*.dsc 2>/dev/null | head -n 1) || true
  [ -n "$d" ] || die "FAILED: $p: download (no .dsc)"
  (cd "$SRC/$p" && step "$p" unpack dpkg-source --no-check -x "$d" src)
done
srcdir() { printf '%s' "$SRC/$1/src"; }

# The toolchain for the CMake-built libraries; the program's own build uses
# cmake/mingw-toolchain.cmake.
cat >"$tmp/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $HOST-gcc-posix)
set(CMAKE_CXX_COMPILER $HOST-g++-posix)
set(CMAKE_RC_COMPILER $HOST-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$HOST "$stage")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
CM=(-G Ninja "-DCMAKE_TOOLCHAIN_FILE=$tmp/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_INSTALL_PREFIX=$stage" "-DCMAKE_PREFIX_PATH=$stage" -DBUILD_SHARED_LIBS=OFF)

# OpenSSL. no-docs does not exist in 3.0; build_libs and install_dev skip the
# documentation and the command-line tool anyway.
s=$(srcdir openssl)
mkdir -p "$BLD/openssl" && cd "$BLD/openssl"
step openssl configure env CC=gcc-posix CXX=g++-posix perl "$s/Configure" mingw64 no-shared no-tests \
  no-autoload-config --cross-compile-prefix=$HOST- "--prefix=$stage" --libdir=lib
step openssl build make -j"$JOBS" "${OSSL_DIRS[@]}" build_libs
step openssl install make "${OSSL_DIRS[@]}" install_dev

# zlib, for curl's content decoding. Debian's tarball drops win32/Makefile.gcc;
# zlib's configure handles a mingw CHOST.
s=$(srcdir zlib)
mkdir -p "$BLD/zlib" && cd "$BLD/zlib"
step zlib configure env CHOST=$HOST CC=$HOST-gcc-posix AR=$HOST-ar RANLIB=$HOST-ranlib CFLAGS=-O2 \
  "$s/configure" --static "--prefix=$stage"
step zlib build make -j"$JOBS" libz.a
step zlib install make install

# nghttp2, the library only. With clock_gettime found, Debian's patched
# nghttp2_time.c calls a helper it never defines on mingw; GetTickCount64 is
# the branch that builds.
s=$(srcdir nghttp2)
mkdir -p "$BLD/nghttp2" && cd "$BLD/nghttp2"
step nghttp2 configure cmake "$s" "${CM[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF -DHAVE_CLOCK_GETTIME=OFF
step nghttp2 build cmake --build . -j "$JOBS"
step nghttp2 install cmake --install .

# libcurl, HTTP and HTTPS only, over OpenSSL with nghttp2 and zlib, through
# CMake (Debian's patches would make the shipped configure want autotools).
# No CA bundle or path from this machine is compiled in. Its ~260 serial
# configure checks take about a minute whatever JOBS is; their saved results
# (cmake/mingw/curl-check-cache.cmake) are fed back when they were made for
# the same curl, compiler and runtime.
s=$(srcdir curl)
mkdir -p "$BLD/curl" && cd "$BLD/curl"
seed=$here/../cmake/mingw/curl-check-cache.cmake
seed_hdr="# curl check cache: curl ${VER[curl]}; $HOST-gcc-posix $compiler; mingw-w64-x86-64-dev $runtime"
seedopt=()
if [ -f "$seed" ] && [ "$(head -n 1 "$seed")" = "$seed_hdr" ]; then seedopt=(-C "$seed"); fi
step curl configure cmake "${seedopt[@]}" "$s" "${CM[@]}" -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
  -DCURL_USE_OPENSSL=ON "-DOPENSSL_ROOT_DIR=$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
  -DUSE_NGHTTP2=ON -DCURL_ZLIB=ON "-DZLIB_ROOT=$stage" -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF -DCURL_USE_GSSAPI=OFF \
  -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
if [ ${#seedopt[@]} -eq 0 ]; then
  { echo "$seed_hdr"
    grep -E '^(HAVE_[A-Za-z0-9_]+|SIZEOF_[A-Za-z0-9_]+):INTERNAL=' CMakeCache.txt |
      sed -E 's/^([^:]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/'; } >"$stage/curl-check-cache.cmake"
fi
step curl build cmake --build . -j "$JOBS"
step curl install cmake --install .
# Its exported target names libnghttp2.a by absolute path.
sed -i "s|$stage/lib/libnghttp2.a|\${_IMPORT_PREFIX}/lib/libnghttp2.a|g" "$stage/lib/cmake/CURL/CURLTargets.cmake"

# RE2 (this version needs no abseil). Debian strips its generated Unicode
# tables; they are made again from the Unicode data files of the binary
# package unicode-data, downloaded and unpacked here, never installed.
mapfile -t BIN_APT < <(apt_opts "$tmp/apt-bin")
apt_conf "$tmp/apt-bin" deb
step unicode-data index apt-get "${BIN_APT[@]}" update
mkdir -p "$tmp/debs" && cd "$tmp/debs"
step unicode-data download apt-get "${BIN_APT[@]}" download unicode-data
step unicode-data unpack dpkg-deb -x "$(ls unicode-data_*_all.deb | tail -n 1)" "$tmp/debs/ucd"
ucd=$tmp/debs/ucd/usr/share/unicode
s=$(srcdir re2)
cd "$s"
tables() {
  sed -i -e "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$ucd\"|" \
    -e 's|^from six.moves import urllib$|import urllib.request|' re2/unicode.py
  perl re2/make_perl_groups.pl >re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
}
step re2 tables tables
mkdir -p "$BLD/re2" && cd "$BLD/re2"
step re2 configure cmake "$s" "${CM[@]}" -DRE2_BUILD_TESTING=OFF
step re2 build cmake --build . -j "$JOBS"
step re2 install cmake --install .

# cpp-httplib: one header.
s=$(srcdir cpp-httplib)
step cpp-httplib install install -m 0644 "$s/httplib.h" "$stage/include/httplib.h"

rm -rf "$stage/share/man" "$stage/share/doc" "$stage/bin"
for p in "${PACKAGES[@]}"; do printf '%s %s\n' "$p" "${VER[$p]}"; done >"$stage/versions.txt"
touch "$stage/.complete"
say "done in $(elapsed "$t0") s: $(du -sh "$PREFIX" | cut -f1) in $PREFIX"
finish
