"""Self-update and the watchdog under a real systemd: the installed agent
takes a newer signed build from the fake account, restarts into it through
systemd and confirms it; a build that cannot start is put back by the
watchdog and never taken again; the watchdog keeps the agent's unit running,
written and enabled.

The container's network is private: the fake account runs here and is
reached from inside through a Unix socket with a relay on each side; the
DNS-over-HTTPS upstream (the fault server, answering A queries itself) runs
inside. The test options reach the units through drop-ins written here.

A test publishes an update by serving the build as a file and offering it:
    sha = fa.control({"op": "file", "name": "next", "path": str(BUILD / "lumivale-vigrel-next")})["sha256"]
    fa.set_update("linux", "amd64", "0.2.1+next", "http://127.0.0.1:8080/files/next", sha)
"""
import hashlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

import pytest

from systemd_container import Container, available

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
for sub in ("", "tls", "keys", "systemd_container"):
    if str(SUPPORT / sub) not in sys.path:
        sys.path.insert(0, str(SUPPORT / sub))

import testca  # noqa: E402
from fake_account import FakeAccount  # noqa: E402
from relay import Relay  # noqa: E402

BUILD = Path(os.environ.get("VIGREL_BUILD_DIR", HERE.parents[1] / "build" / "dev"))
NEXT = BUILD / "lumivale-vigrel-next"
NEXT_VERSION = "0.2.1+next"
BIN = "/mnt/build/lumivale-vigrel"
EXE = "/opt/lumivale-vigrel/lumivale-vigrel"
WATCHDOG_EXE = "/opt/lumivale-vigrel/lumivale-vigrel-watchdog"
MAIN = "lumivale-vigrel.service"
WATCHDOG = "lumivale-vigrel-watchdog.service"
STATE = "/var/lib/lumivale-vigrel"
API = "http://127.0.0.1:8080"
TOKEN = "tok-update-1"
ROLLBACK_MS = 12000

pytestmark = pytest.mark.skipif(available() != "" or not NEXT.exists(),
                                reason=available() or "needs lumivale-vigrel-next (a build with tests)")


def sha(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


class Setup:
    """One container with the fake account reachable at API, a DoH upstream
    and the agent installed and connected, its units carrying the test
    options."""

    def __init__(self, watchdog_args=("-tick-ms", "1000", "-rollback-after-ms", str(ROLLBACK_MS))):
        self.tmp = tempfile.TemporaryDirectory(prefix="vigrel-upd-")
        t = Path(self.tmp.name)
        (t / "relay").mkdir()
        self.kit = testca.make_kit(t / "kit", names=("doh.test",), ips=("127.0.0.1",))
        self.fa = FakeAccount(token=TOKEN).start()
        self.relay = Relay(str(t / "relay" / "fa.sock"), f"127.0.0.1:{self.fa.port}").start()
        self.c = Container(binds_ro={BUILD: "/mnt/build", SUPPORT: "/mnt/support", t / "kit": "/mnt/kit"},
                           extra_args=[f"--bind={t / 'relay'}:/mnt/relay"]).start()
        self.watchdog_args = list(watchdog_args)

    def close(self):
        self.c.stop()
        self.relay.stop()
        self.fa.stop()
        self.tmp.cleanup()

    def install(self):
        c = self.c
        c.sh("systemd-run --unit=fa-relay /usr/bin/python3 /mnt/support/systemd_container/relay.py "
             "127.0.0.1:8080 /mnt/relay/fa.sock")
        # It ends when its standard input does: keep one open.
        c.sh("systemd-run --unit=doh /bin/sh -c 'sleep infinity | /usr/bin/python3 /mnt/support/doh_fault_server.py "
             "--cert /mnt/kit/server-a.pem --key /mnt/kit/server-a.key'")
        port = c.wait_for(lambda: next((line.split()[-1] for line in c.sh("journalctl -u doh -o cat").splitlines()
                                        if line.startswith("PORT ")), None), what="the DoH upstream's port")
        run = [EXE, "run", "-doh", f"https://doh.test:{port}/dns-query@127.0.0.1", "-doh-ca", "/mnt/kit/roots.pem",
               "-doh-pin", self.kit["pins"]["ca-a"],
               "-tick-ms", "500", "-period-s", "2", "-update-after-s", "1", "-update-every-s", "2",
               "-health-after-s", "2"]
        c.write(f"/etc/systemd/system/{MAIN}.d/test.conf", f"[Service]\nExecStart=\nExecStart={' '.join(run)}\n")
        c.write(f"/etc/systemd/system/{WATCHDOG}.d/test.conf",
                f"[Service]\nExecStart=\nExecStart={WATCHDOG_EXE} watchdog {' '.join(self.watchdog_args)}\n")
        r = c.exec(BIN, "install", "--api", API, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        r = c.exec(EXE, "connect", "--api", API, "123456", timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        self.old = sha(BUILD / "lumivale-vigrel")
        assert self.digest(EXE) == self.old
        c.wait_for(lambda: self.fa.requests("/api/vigrel/update"), timeout=30, what="an update check")

    # -- helpers -----------------------------------------------------------
    def digest(self, path):
        """The SHA-256 of a file inside (None when missing)."""
        r = self.c.exec("sha256sum", path)
        return r.stdout.split()[0] if r.returncode == 0 else None

    def exists(self, path):
        return self.c.exec("test", "-e", path).returncode == 0

    def record(self):
        text = self.c.read(f"{STATE}/update.json")
        return json.loads(text) if text else {}

    def journal(self, unit):
        return self.c.sh(f"journalctl -u {unit} -o cat --no-pager", check=False)

    def offer(self, data: bytes, version=NEXT_VERSION):
        sha = hashlib.sha256(data).hexdigest()
        self.fa.set_file("next", data)
        self.fa.set_update("linux", "amd64", version, f"{API}/files/next", sha)

    def lookup(self, name="example.com"):
        return self.c.exec("python3", "-c", "import dns.resolver as r; x=r.Resolver(configure=False); "
                           f"x.nameservers=['127.0.0.1']; print(x.resolve('{name}')[0])").returncode == 0

    def events(self, host):
        return [e for e in self.fa.events if e.get("host") == host]


@pytest.fixture
def setup():
    s = Setup()
    try:
        yield s
    finally:
        s.close()


def test_update_cycle(setup):
    s, c = setup, setup.c
    s.install()
    wd_pid = c.prop(WATCHDOG, "MainPID")
    s.offer(NEXT.read_bytes())
    c.wait_for(lambda: f"installed update {NEXT_VERSION}; restarting" in s.journal(MAIN), timeout=60,
               what="the update installed")
    c.wait_for(lambda: "status=75" in s.journal(MAIN), timeout=10, what="exit status 75")
    c.wait_for(lambda: NEXT_VERSION in c.exec(EXE, "version").stdout and c.prop(MAIN, "ActiveState") == "active",
               timeout=30, what="systemd starting the new build")
    assert s.digest(EXE) == sha(NEXT)
    c.wait_for(lambda: s.record().get("starts") == 1, timeout=10, what="the new build's start counted")
    rec = s.record()
    assert (rec["from"].startswith("0.2.0+"), rec["to"], rec["healthy"]) == (True, NEXT_VERSION, False)
    assert s.exists(f"{EXE}.old")

    # A lookup through the upstream: the build proves itself.
    c.wait_for(s.lookup, timeout=20, what="a lookup through the new build")
    c.wait_for(lambda: s.record().get("healthy") is True, timeout=30, what="the update confirmed healthy")
    c.wait_for(lambda: not s.exists(f"{EXE}.old"), timeout=10, what=".old removed")
    assert not s.exists(f"{EXE}.download")
    c.wait_for(lambda: s.digest(WATCHDOG_EXE) == sha(NEXT), timeout=20, what="the watchdog's copy refreshed")
    c.wait_for(lambda: c.prop(WATCHDOG, "MainPID") not in ("0", wd_pid) and c.prop(WATCHDOG, "ActiveState") ==
               "active", timeout=20, what="the watchdog restarted on the new build")
    assert not s.exists(f"{WATCHDOG_EXE}.new")
    # Checking again finds nothing newer.
    n = len(s.fa.requests("/files/next"))
    s.fa.reset()
    c.wait_for(lambda: s.fa.requests("/api/vigrel/update"), timeout=20, what="another update check")
    assert not s.fa.requests("/files/next") and n == 1


HOLDER = """
import os, socket, time
want = [(socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")]
held = []
for fam, addr in want:
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        while True:
            s = socket.socket(fam, kind)
            try:
                s.bind((addr, 53))
                if kind == socket.SOCK_STREAM:
                    s.listen(1)
                held.append(s)
                break
            except OSError as e:
                s.close()
                if e.errno == 99:  # no such address here
                    break
                time.sleep(0.02)
open("/run/holder-ready", "w").close()
while not os.path.exists("/run/holder-release"):
    time.sleep(0.1)
"""


def test_build_that_cannot_start_is_rolled_back_and_never_taken_again(setup):
    s, c = setup, setup.c
    s.install()
    c.write("/root/holder.py", HOLDER)
    # The address is taken the moment the old build lets go of it.
    c.sh("systemd-run --unit=holder /usr/bin/python3 /root/holder.py")
    s.offer(NEXT.read_bytes())
    c.wait_for(lambda: s.exists("/run/holder-ready"), timeout=60, what="the old build gone, its address held")
    line = f"update {NEXT_VERSION} didn't start properly; rolled back to "
    c.wait_for(lambda: line in s.journal(WATCHDOG), timeout=60, what="the watchdog's rollback")
    assert s.digest(EXE) == s.old
    rec = s.record()
    assert rec.get("failed") == [NEXT_VERSION] and rec.get("to") == ""
    assert not s.exists(f"{EXE}.failed") and not s.exists(f"{EXE}.old")
    assert "start" in s.journal(MAIN)

    # Once the address is free the old build runs and reports the rollback.
    c.sh("touch /run/holder-release")
    c.wait_for(lambda: s.events("update"), timeout=60, what="the rollback reported")
    e = s.events("update")[0]
    assert e["category"] == "tamper"
    assert e["reason"].startswith(f"Vigrel {NEXT_VERSION} didn't start properly, so the watchdog went back to 0.2.0+")

    # Offered again: refused before anything is downloaded.
    s.fa.reset()
    c.wait_for(lambda: f"version {NEXT_VERSION} was rolled back before; skipping" in s.journal(MAIN), timeout=30,
               what="the refusal")
    assert not s.fa.requests("/files/next")
    assert s.digest(EXE) == s.old


def test_build_that_exits_at_once_is_rolled_back_after_the_limit(setup):
    s, c = setup, setup.c
    s.install()
    s.offer(b"#!/bin/sh\nexit 0\n")
    c.wait_for(lambda: f"installed update {NEXT_VERSION}; restarting" in s.journal(MAIN), timeout=60,
               what="the update installed")
    started = time.monotonic()
    c.wait_for(lambda: "didn't start properly; rolled back to" in s.journal(WATCHDOG), timeout=60,
               what="the rollback after the limit")
    # It never counted a start, so only the time limit could put it back.
    assert time.monotonic() - started >= ROLLBACK_MS / 1000 - 4
    assert s.digest(EXE) == s.old
    c.wait_for(lambda: c.prop(MAIN, "ActiveState") == "active" and "0.2.0+" in c.exec(EXE, "version").stdout,
               timeout=30, what="the old build running again")


def test_watchdog_keeps_the_unit_running_written_and_enabled(setup):
    s, c = setup, setup.c
    s.install()
    unit = f"/etc/systemd/system/{MAIN}"
    text = c.read(unit)
    # Stopped (the hardening lets only the system stop it: lifted here). The
    # watchdog may start it again while the stop is still under way, which
    # cancels the stop's job.
    c.sh(f"rm /etc/systemd/system/{MAIN}.d/lumivale-vigrel-harden.conf && systemctl daemon-reload")
    c.exec("systemctl", "stop", MAIN)
    c.wait_for(lambda: c.prop(MAIN, "ActiveState") == "active", timeout=15, what="the watchdog restarting it")
    stopped = "Vigrel had been stopped. The watchdog restarted it."
    removed = "Vigrel's service had been removed or disabled. The watchdog restored it."
    c.wait_for(lambda: s.events("service"), timeout=30, what="the stop reported")
    time.sleep(3)
    assert [e["reason"] for e in s.events("service")] == [stopped]

    # Deleted.
    c.sh(f"systemctl stop {MAIN}; rm {unit} && systemctl daemon-reload")
    c.wait_for(lambda: c.read(unit) == text and c.prop(MAIN, "ActiveState") == "active", timeout=15,
               what="the unit written again and started")
    assert c.sh(f"systemctl is-enabled {MAIN}").strip() == "enabled"
    # Disabled.
    c.sh(f"systemctl disable {MAIN}")
    c.wait_for(lambda: c.sh(f"systemctl is-enabled {MAIN}", check=False).strip() == "enabled", timeout=15,
               what="the unit enabled again")
    c.wait_for(lambda: [e["reason"] for e in s.events("service")].count(removed) >= 2, timeout=30,
               what="both repairs reported")
    assert [e["reason"] for e in s.events("service")].count(stopped) == 1


def test_bad_updates_leave_the_installed_build(setup):
    s, c = setup, setup.c
    # The install folder has room for the two installed copies and one
    # download, until a filler takes half of that.
    n = (BUILD / "lumivale-vigrel").stat().st_size
    c.sh(f"mkdir -p /opt/lumivale-vigrel && mount -t tmpfs -o size={(3 * n) // 1024 + 16384}k vt-opt "
         "/opt/lumivale-vigrel")
    s.install()
    data = NEXT.read_bytes()
    seen = lambda text: s.journal(MAIN).count(text)  # noqa: E731

    s.fa.set_file("next", data)
    s.fa.set_update("linux", "amd64", NEXT_VERSION, f"{API}/files/next", "0" * 64)
    c.wait_for(lambda: seen(f"update to {NEXT_VERSION}: downloaded update doesn't match its signed hash"),
               timeout=60, what="the wrong hash refused")

    checks = seen("update check: ")
    s.fa.reset()
    s.fa.fault("/api/vigrel/update", times=-1, envelope={"mode": "forged"})
    s.offer(data)
    c.wait_for(lambda: seen("update check: ") > checks, timeout=30, what="the forged document refused")
    assert not s.fa.requests("/files/next")
    s.fa.clear_faults()

    c.sh(f"head -c {n // 2 + (16 << 20)} /dev/zero > /opt/lumivale-vigrel/filler")
    c.wait_for(lambda: seen(f"update to {NEXT_VERSION}: write {EXE}.download: No space left on device"),
               timeout=60, what="the full disk")
    for suffix in (".download", ".old", ".new", ".failed"):
        assert not s.exists(EXE + suffix), suffix
    assert s.digest(EXE) == s.old
    assert s.record().get("to", "") == ""
