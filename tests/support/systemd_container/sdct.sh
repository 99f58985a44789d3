#!/usr/bin/env bash
# sdct.sh - a real systemd (Debian 12) in a systemd-nspawn container, for the
# end-to-end tests on machines whose PID 1 is not systemd (no machined, no
# D-Bus): boot it, drive units in it, tear it down leaving nothing behind.
#
#   sdct.sh image                      build the root tree once per machine (~50 s, ~160 MB)
#   sdct.sh start NAME [NSPAWN-ARGS]   boot; returns once is-system-running = running|degraded
#   sdct.sh wait  NAME                 wait again for running|degraded (after a reboot inside)
#   sdct.sh exec  NAME CMD...          run CMD inside (nsenter; stdin/stdout/exit status pass through)
#   sdct.sh run   NAME CMD...          run CMD as a transient unit inside (systemd-run --wait --pipe)
#   sdct.sh cp    NAME SRC DEST        copy a host file or directory into the container
#   sdct.sh leader NAME                host PID of the container's systemd
#   sdct.sh hostpids NAME UNIT         host PIDs of UNIT's processes (from the container's cgroups)
#   sdct.sh stop  NAME                 clean power-off, fallbacks, remove our cgroups and state
#   sdct.sh stop-all                   stop every container still known (teardown)
#   sdct.sh check                      list anything left behind
#
# NSPAWN-ARGS go to systemd-nspawn (e.g. --bind-ro=/path/to/build:/mnt/build).
# The root is an overlay: lower = the image (never modified), upper = tmpfs
# (fresh on every start, kept across a reboot inside the container).
# Environment: SDCT_BASE (default ${XDG_CACHE_HOME:-$HOME/.cache}/lumivale-vigrel/sdct),
#   SDCT_BOOT_TIMEOUT (s, 30), SDCT_STOP_TIMEOUT (s, 20), SDCT_CGROUP=hybrid|unified, SDCT_UPPER.
# Needs root and the Debian packages systemd-container and debootstrap
# (scripts/install-deps.sh installs them without their recommends: the
# recommended name-service module rewrites the host's /etc/nsswitch.conf).
#
# Why it looks like this, briefly:
# - no host systemd: nspawn needs --register=no and --keep-unit, and every
#   command goes in through nsenter (there is no machinectl or -M);
# - /run may be plain disk, where nspawn refuses to clean up after itself:
#   it runs in a private mount namespace with a tmpfs on /run/systemd;
# - nspawn's payload/supervisor cgroups would sit at the top of the
#   hierarchy and be shared: each container gets sdct-NAME of its own;
# - with --keep-unit a reboot inside ends nspawn with 133: a supervisor loop
#   starts it again over the same overlay;
# - killing nspawn does not kill the container: stop powers off an orphaned
#   init found through our cgroup, then kills what is left by PID;
# - resolved says "Network is down" with lo as the only link and this
#   kernel has no dummy driver: the image brings up a veth pair inside;
# - an empty machine-id means first boot (a prompt on the console and
#   preset-all), so the image keeps the one debootstrap made.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
BASE=${SDCT_BASE:-${XDG_CACHE_HOME:-$HOME/.cache}/lumivale-vigrel/sdct}
ROOT=${SDCT_ROOT:-$BASE/rootfs}
STATE=$BASE/state
BOOT_TIMEOUT=${SDCT_BOOT_TIMEOUT:-30}
STOP_TIMEOUT=${SDCT_STOP_TIMEOUT:-20}
IMAGE_VERSION=1
# systemd, what the tests run inside (python3 with dnspython for DNS queries) and the
# agent's runtime libraries
PKGS="systemd,systemd-sysv,dbus,systemd-resolved,nftables,iproute2,procps,python3,python3-dnspython,libcurl4,libfmt9,libre2-9,libcpp-httplib0.11,libssl3${SDCT_EXTRA_PKGS:+,$SDCT_EXTRA_PKGS}"
CPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

die() { echo "sdct.sh: $*" >&2; exit 1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN{printf "%.2f", b-a}'; }
valid_name() { [[ $1 =~ ^[a-zA-Z0-9][a-zA-Z0-9-]{0,30}$ ]] || die "bad container name '$1'"; }

# A PID that has exited but is not reaped yet is a zombie, and kill -0 still succeeds on it. Our
# supervisor is reparented to the host's PID 1 (setsid -f), which here reaps only every 1-2 s.
pid_alive() { local st; st=$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null) || return 1; [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]; }
children() { cat /proc/"$1"/task/*/children 2>/dev/null || true; }

# cgroup directories (one per hierarchy nspawn uses) that hold this container's nspawn + payload
cg_dirs() {
  if [ -e /sys/fs/cgroup/cgroup.controllers ]; then echo "/sys/fs/cgroup/sdct-$1"     # pure cgroup2 host
  else
    if [ -d /sys/fs/cgroup/systemd ]; then echo "/sys/fs/cgroup/systemd/sdct-$1"; fi   # name=systemd (v1)
    if [ -d /sys/fs/cgroup/unified ]; then echo "/sys/fs/cgroup/unified/sdct-$1"; fi   # cgroup2 of hybrid
  fi
  return 0
}

sup_pid() { [ -f "$STATE/$1/sup.pid" ] && cat "$STATE/$1/sup.pid"; }
nspawn_pid() { local s c; s=$(sup_pid "$1") || return 1
  for c in $(children "$s"); do [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd-nspawn ] && { echo "$c"; return 0; }; done; return 1; }
leader_pid() { # host PID of the container's PID 1 (changes when the container reboots)
  local np c; np=$(nspawn_pid "$1") || return 1
  for c in $(children "$np"); do
    if [ "$(readlink /proc/"$c"/ns/pid 2>/dev/null)" != "$(readlink /proc/self/ns/pid)" ] &&
       [ "$(cat /proc/"$c"/comm 2>/dev/null)" = systemd ]; then echo "$c"; return 0; fi
  done
  return 1
}

need_running() {
  valid_name "$1"
  L=$(leader_pid "$1") || die "container $1 is not running"
}

cexec() { # NAME CMD... : run inside all namespaces of the container, with a clean environment
  local n=$1; shift; need_running "$n"
  nsenter -t "$L" -a -- /usr/bin/env -i PATH=$CPATH LANG=C.UTF-8 TERM=dumb SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

apt_install() { # install Debian packages; refresh the package lists once if the first try fails
  apt-get install -y -q --no-install-recommends "$@" >/dev/null 2>&1 ||
    { apt-get update -q >/dev/null 2>&1; apt-get install -y -q --no-install-recommends "$@" >/dev/null; }
}

cmd_image() {
  mkdir -p "$BASE"
  # one build at a time, however many test runs ask for the image at once
  exec 9>"$BASE/image.lock"; flock 9
  # --no-install-recommends: the recommended libnss-mymachines would add "mymachines" to the HOST's
  # /etc/nsswitch.conf (hosts: files mymachines dns) - not wanted on a machine that tests DNS handling
  command -v systemd-nspawn >/dev/null || apt_install systemd-container
  command -v debootstrap >/dev/null || apt_install debootstrap
  if [ -f "$ROOT/.sdct-image" ] && [ "$(cat "$ROOT/.sdct-image")" = "$IMAGE_VERSION $PKGS" ]; then
    echo "image up to date: $ROOT"; return 0; fi
  # mirror = the one apt on this host already uses (so no host name is hard-coded anywhere)
  local mirror
  mirror=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$mirror" ] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$mirror" ] || die "no Debian mirror found in apt sources"
  local t0; t0=$(now); local tmp=$ROOT.tmp.$$
  mkdir -p "$BASE/debcache"; rm -rf "$tmp"
  local rc=0
  debootstrap --variant=minbase --cache-dir="$BASE/debcache" --include="$PKGS" bookworm "$tmp" "$mirror" \
      2>&1 | sed -E 's#[a-z]+://[^ ]+#<mirror>#g' > "$BASE/debootstrap.log" || rc=$?   # (log without host names)
  [ "$rc" -eq 0 ] || { tail -20 "$BASE/debootstrap.log" >&2; rm -rf "$tmp"; die "debootstrap failed"; }
  # --- trim (apt lists/caches, docs, man pages, translations): 302 MB -> 153 MB
  rm -rf "$tmp"/var/lib/apt/lists/* "$tmp"/var/cache/apt/*.bin "$tmp"/var/cache/apt/archives/*.deb \
         "$tmp"/usr/share/doc/* "$tmp"/usr/share/man/* "$tmp"/usr/share/locale/* "$tmp"/usr/share/info/*
  # --- configure
  rm -f "$tmp/etc/hostname"            # debootstrap copied the HOST's name; without it hostname = machine name
  : > "$tmp/etc/apt/sources.list"      # the container has no network anyway; keep no mirror name in the image
  # keep the baked machine-id (an empty one = "first boot" = preset-all + firstboot prompt on the console)
  for u in apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer e2scrub_all.timer fstrim.timer \
           e2scrub_reap.service systemd-pstore.service; do ln -sf /dev/null "$tmp/etc/systemd/system/$u"; done
  # resolved says "Network is down" when the only link is lo (--private-network) and this kernel has no
  # dummy driver: give the container a veth pair of its own (both ends inside, nothing on the host)
  cat > "$tmp/etc/systemd/system/sdct-fakenet.service" <<'EOF'
[Unit]
Description=CI fake uplink (veth pair inside the container) so systemd-resolved sees a routable link
# early-boot unit: DefaultDependencies=yes here would make an ordering cycle with systemd-resolved
# (which is Before=sysinit.target) and systemd would silently drop resolved from the boot transaction
DefaultDependencies=no
Before=sysinit.target systemd-resolved.service network-pre.target shutdown.target
Conflicts=shutdown.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/sbin/ip link add sdct0 type veth peer name sdct1
ExecStart=/sbin/ip link set sdct1 up
ExecStart=/sbin/ip link set sdct0 up
ExecStart=/sbin/ip addr add 198.18.0.2/24 dev sdct0
ExecStart=/sbin/ip route add default via 198.18.0.1 dev sdct0 onlink
[Install]
WantedBy=sysinit.target
EOF
  ln -sf /etc/systemd/system/sdct-fakenet.service "$tmp/etc/systemd/system/sysinit.target.wants/sdct-fakenet.service"
  echo "$IMAGE_VERSION $PKGS" > "$tmp/.sdct-image"
  rm -rf "$ROOT"; mv "$tmp" "$ROOT"
  echo "image built in $(since "$t0")s: $(du -sh "$ROOT" | cut -f1) in $ROOT (deb cache $(du -sh "$BASE/debcache" | cut -f1))"
}

# ---- runs detached (setsid -f), becomes the supervisor: own cgroups, private mount namespace
cmd__supervise() {
  local n=$1 d; shift
  for d in $(cg_dirs "$n"); do echo $$ > "$d/cgroup.procs"; done   # nspawn's payload/supervisor subgroups
  echo $$ > "$STATE/$n/sup.pid"                                      # then live under sdct-NAME, not at "/"
  exec unshare --mount --propagation private -- "$SELF" _inner "$n" "$@"
}
cmd__inner() { # same PID, now in a private mount namespace: nothing mounted here is visible on the host
  local n=$1 o u rc; shift
  # /run is plain disk on this host; nspawn refuses to rm -rf /run/systemd/nspawn/propagate/NAME there
  # ("Attempted to remove disk file system ... and we can't allow that"), so give it a tmpfs
  mount -t tmpfs -o mode=0755,size=16m sdct-run /run/systemd
  o=$STATE/$n/ovl; mkdir -p "$o"
  if [ -n "${SDCT_UPPER:-}" ]; then u=$SDCT_UPPER; else mount -t tmpfs -o mode=0755 sdct-upper "$o"; u=$o; fi
  mkdir -p "$u/upper" "$u/work" "$o/merged"
  mount -t overlay sdct-root -o "lowerdir=$ROOT,upperdir=$u/upper,workdir=$u/work" "$o/merged"
  [ "${SDCT_CGROUP:-hybrid}" = unified ] && export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
  while :; do
    # --register=no --keep-unit: there is no host systemd/machined/D-Bus to register with or ask for a scope
    rc=0; systemd-nspawn --quiet --directory="$o/merged" --boot --private-network --machine="$n" \
          --register=no --keep-unit --console=read-only "$@" || rc=$?
    echo "$rc" > "$STATE/$n/exit"
    # with --keep-unit nspawn does not restart a rebooting container itself: it exits 133 for its caller
    [ "$rc" -eq 133 ] || break
    echo "=== sdct: container rebooted (nspawn exit 133), starting it again"
  done
  exit "$rc"
}

cmd_wait() { # NAME [t0]: wait for is-system-running = running|degraded
  local n=$1 t0=${2:-$(now)} st="" L s; valid_name "$n"
  while :; do
    s=$(sup_pid "$n") && pid_alive "$s" || { tail -20 "$STATE/$n/console.log" >&2 2>/dev/null; die "$n: supervisor exited (nspawn exit $(cat "$STATE/$n/exit" 2>/dev/null))"; }
    if L=$(leader_pid "$n"); then
      st=$(nsenter -t "$L" -a -- /usr/bin/env -i PATH=$CPATH systemctl is-system-running 2>/dev/null || true)
      case $st in running|degraded) break;; esac
    fi
    if [ "$(since "$t0" | cut -d. -f1)" -ge "$BOOT_TIMEOUT" ]; then
      { echo "boot timeout (state=$st)"; [ -n "${L:-}" ] && nsenter -t "$L" -a -- systemctl list-jobs --no-pager; tail -20 "$STATE/$n/console.log"; } >&2 || true
      die "$n: boot timed out after ${BOOT_TIMEOUT}s"
    fi
    sleep 0.1
  done
  echo "$n: $st after $(since "$t0")s (nspawn pid $(nspawn_pid "$n"), leader pid $L)"
  [ "$st" = running ] || cexec "$n" systemctl --failed --no-legend --no-pager >&2 || true
}

cmd_start() {
  local n=$1; shift; valid_name "$n"
  [ -f "$ROOT/.sdct-image" ] || die "no image at $ROOT: run '$SELF image' first"
  local s; if s=$(sup_pid "$n") && pid_alive "$s"; then die "$n already running"; fi
  rm -rf "${STATE:?}/$n"; mkdir -p "$STATE/$n"
  local d t0; t0=$(now)
  for d in $(cg_dirs "$n"); do
    if [ -d "$d" ]; then find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi; mkdir -p "$d"; done
  setsid -f "$SELF" _supervise "$n" "$@" > "$STATE/$n/console.log" 2>&1 < /dev/null
  local i; for i in $(seq 1 50); do [ -s "$STATE/$n/sup.pid" ] && break; sleep 0.05; done
  # (subshell: cmd_wait exits via die on failure; we still have to clean up)
  ( cmd_wait "$n" "$t0" ) || { cmd_stop "$n" >/dev/null 2>&1 || true; die "start of $n failed (console log: $BASE/logs/$n.console.log)"; }
}

cmd_stop() {
  local n=$1; valid_name "$n"; local s="" np="" L="" t0 d p; t0=$(now)
  s=$(sup_pid "$n" || true)
  alive() { [ -n "$s" ] && pid_alive "$s"; }
  wait_gone() { local end=$(( $(date +%s) + $1 )); while alive && [ "$(date +%s)" -lt "$end" ]; do sleep 0.05; done; ! alive; }
  if alive; then
    # clean poweroff: SIGRTMIN+4 to the container's systemd = `systemctl poweroff`; nspawn then exits 0
    if L=$(leader_pid "$n"); then kill -s RTMIN+4 "$L"; fi
    if ! wait_gone "$STOP_TIMEOUT"; then
      np=$(nspawn_pid "$n" || true); L=$(leader_pid "$n" || true)
      echo "$n: poweroff timed out, SIGTERM to nspawn ${np:-?}" >&2
      if [ -n "$np" ]; then kill -TERM "$np" 2>/dev/null || true; fi
      if ! wait_gone 5; then
        echo "$n: SIGKILL leader ${L:-?}, nspawn ${np:-?}, supervisor $s" >&2
        for p in $L $np $s; do kill -KILL "$p" 2>/dev/null || true; done   # leader: kills its whole PID ns
        wait_gone 5 || true
      fi
    fi
  fi
  # supervisor/nspawn gone (crashed, or killed: that does NOT kill the container) but the container's
  # systemd may live on as an orphan: find it through our cgroup and power it off cleanly first
  for d in $(cg_dirs "$n"); do
    for p in $(cat "$d/payload/init.scope/cgroup.procs" 2>/dev/null); do
      echo "$n: orphaned container init $p, powering it off" >&2; kill -s RTMIN+4 "$p" 2>/dev/null || true
      for _ in $(seq 1 100); do pid_alive "$p" || break; sleep 0.05; done
    done
  done
  # anything still in our cgroups is ours: kill it by PID, then remove the (now empty) cgroup dirs
  for d in $(cg_dirs "$n"); do
    [ -d "$d" ] || continue
    for p in $(find "$d" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true; [ -d "$d" ] || break; sleep 0.1; done
    if [ -d "$d" ]; then echo "$n: could not remove $d" >&2; fi
  done
  if [ -f "$STATE/$n/console.log" ]; then mkdir -p "$BASE/logs"; mv "$STATE/$n/console.log" "$BASE/logs/$n.console.log"; fi
  rm -rf "${STATE:?}/$n"
  echo "$n: stopped in $(since "$t0")s"
}

cmd_cp() { # NAME SRC DEST - through the container's own mount namespace, never via /proc/PID/root
           # (there an absolute symlink inside the container would resolve on the HOST)
  local n=$1 src=$2 dst=$3; need_running "$n"
  if [ -d "$src" ]; then
    tar -C "$src" -cf - . | nsenter -t "$L" -m -- /bin/sh -c 'mkdir -p "$1" && tar -C "$1" -xf -' sh "$dst"
  else
    nsenter -t "$L" -m -- /bin/sh -c 'mkdir -p "$(dirname "$1")" && cat > "$1" && chmod "$2" "$1"' sh "$dst" \
      "$(stat -c %a "$src")" < "$src"
  fi
}

cmd_hostpids() { # NAME UNIT
  local n=$1 u=$2 d f; need_running "$n"
  for d in $(cg_dirs "$n"); do
    f=$(find "$d" -type d -name "$u" 2>/dev/null | head -1)
    # (cgroupfs files report st_size 0, so test the content, not -s)
    if [ -n "$f" ] && [ -n "$(cat "$f/cgroup.procs")" ]; then cat "$f/cgroup.procs"; return 0; fi
  done
  return 1
}

cmd_check() {
  local d; echo "== mounts (host namespace):"; grep -E 'nspawn|sdct' /proc/self/mountinfo || true
  echo "== cgroups:"; for d in /sys/fs/cgroup/sdct-* /sys/fs/cgroup/*/sdct-* /sys/fs/cgroup/*/payload /sys/fs/cgroup/*/supervisor; do if [ -e "$d" ]; then echo "$d"; fi; done
  echo "== links:"; ip -o link | grep -E 've-|vb-|sdct' || true
  echo "== processes:"; ps -eo pid,stat,args | awk '$2 !~ /^Z/' | grep -E '[s]ystemd-nspawn|[r]ecipe.sh _' || true
  echo "== state:"; ls "$STATE" 2>/dev/null || true
  echo "== tmp:"; ls -d /tmp/nspawn-* /var/tmp/nspawn-* 2>/dev/null || true
}

case ${1:-} in
  image) cmd_image ;;
  start) shift; [ $# -ge 1 ] || die "usage: start NAME [nspawn args]"; cmd_start "$@" ;;
  wait)  shift; cmd_wait "$1" ;;
  stop)  shift; cmd_stop "$1" ;;
  exec)  shift; n=$1; shift; cexec "$n" "$@" ;;
  run)   shift; n=$1; shift; cexec "$n" systemd-run --quiet --wait --pipe --collect --service-type=exec -- "$@" ;;
  cp)    shift; cmd_cp "$@" ;;
  leader) shift; need_running "$1"; echo "$L" ;;
  hostpids) shift; cmd_hostpids "$1" "$2" ;;
  stop-all) for d in "$STATE"/*/ /sys/fs/cgroup/sdct-* /sys/fs/cgroup/*/sdct-*; do
              if [ -d "$d" ]; then d=${d%/}; d=${d##*/}; cmd_stop "${d#sdct-}"; fi; done ;;
  check) cmd_check ;;
  _supervise) shift; cmd__supervise "$@" ;;
  _inner) shift; cmd__inner "$@" ;;
  *) sed -n '2,22p' "$SELF"; exit 2 ;;
esac
