"""The guards for real: the agent run with its guards (system DNS on), each
test in a loopback-only namespace of its own with a private /etc, the
network's DNS on 192.0.2.53:53, a captive portal on 192.0.2.80:80, and the
recording systemctl stand-in. Short guard periods (-guard-period-ms) keep
every case to seconds."""
import json
import os
import subprocess
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

import dns.message
import dns.query
import dns.rdatatype
import pytest

from agent_support import Upstream, binary, free_port, wait_for
from fake_portal import FakePortal
from plain_dns import PlainDNS
from unbound_doh import UnboundDoH

SUPPORT = Path(__file__).resolve().parents[1] / "support"
STATE = Path("/run/fake-systemctl")
NETWORK_DNS = "192.0.2.53"
PORTAL = "192.0.2.80"
WATCHDOG = Path("/opt/lumivale-vigrel/lumivale-vigrel-watchdog")
WATCHDOG_UNIT = "lumivale-vigrel-watchdog.service"
NS = dict(addrs=[f"{NETWORK_DNS}/32", f"{PORTAL}/32"], tmpfs=["/var/lib", "/opt", "/run"],
          binds={SUPPORT / "fake_systemctl": "/usr/bin/systemctl"}, timeout=120)

CAPTIVE_REASON = ("This network has a sign-in page. Vigrel is using the network's own DNS, still filtered, "
                  "for up to 15 minutes so the page can load.")
DNS_REASON = "This device's DNS settings were changed, which would get around Vigrel. Vigrel restored them."
DNS_FAILED_REASON = ("This device's DNS settings were changed, which would get around Vigrel. "
                     "Vigrel could not change them back.")
WATCHDOG_REASON = "Vigrel's watchdog service had been removed or disabled. Vigrel restored it."


class GuardedAgent:
    """The agent with guards on, answering on 127.0.0.1:53 and [::1]:53, its
    DoH upstream at 127.0.0.1:doh_port (nothing listens there until the
    test starts one)."""

    def __init__(self, upstream, doh_port):
        self.dir = Path(tempfile.mkdtemp(prefix="vigrel-guards-", dir="/var/lib"))
        self.args = [binary(), "run", "-listen", "127.0.0.1:53,[::1]:53", "-config", str(self.dir),
                     "-local-api", "off", "-doh", f"https://doh.test:{doh_port}/dns-query@127.0.0.1",
                     "-doh-ca", str(upstream.workdir / "ca.pem"), "-doh-pin", upstream.ca.pin,
                     "-tick-ms", "250", "-guard-period-ms", "1000"]
        self.proc = None

    def start(self):
        self.out = open(self.dir / "stderr.txt", "wb")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        wait_for(lambda: self.status() is not None or self.proc.poll() is not None, 20, what="status.json")
        assert self.proc.poll() is None, self.log()
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.out.close()

    def status(self):
        try:
            return json.loads((self.dir / "status.json").read_text())
        except (OSError, ValueError):
            return None

    def log(self):
        return (self.dir / "stderr.txt").read_text(errors="replace")

    def events(self, host):
        try:
            lines = (self.dir / "blocked.jsonl").read_text().splitlines()
        except OSError:
            return []
        return [e for e in map(json.loads, lines) if e.get("host") == host]


def ask(name, qtype="A"):
    """The agent's answer's addresses (or the rcode's name when empty)."""
    q = dns.message.make_query(name, qtype)
    try:
        r = dns.query.udp(q, "127.0.0.1", port=53, timeout=3)
    except Exception as e:  # noqa: BLE001 - a time-out is an answer here
        return [type(e).__name__]
    out = [rr.address for rrset in r.answer for rr in rrset if rrset.rdtype == dns.rdatatype.from_text(qtype)]
    return out or [dns.rcode.to_text(r.rcode())]


def network(tmp_path, records):
    os.remove("/etc/resolv.conf") if os.path.lexists("/etc/resolv.conf") else None
    Path("/etc/resolv.conf").write_text(f"nameserver {NETWORK_DNS}\nsearch home.example\n")
    return PlainDNS(records, host=NETWORK_DNS, port=53).start()


@pytest.fixture
def upstream(tmp_path):
    return Upstream(tmp_path / "doh", ["which.example. 60 IN A 192.0.2.111"])


@pytest.mark.netns(**NS)
def test_captive_portal_until_sign_in(tmp_path, upstream):
    doh_port = free_port()
    net = network(tmp_path, {"captive.apple.com": PORTAL, "which.example": "192.0.2.222"})
    with FakePortal(PORTAL, 80) as portal:
        agent = GuardedAgent(upstream, doh_port).start()
        try:
            # The secure upstream refuses: after a few failed lookups the
            # next check finds the portal at once.
            wait_for(lambda: ask("which.example") and agent.events("captive-portal"), 20, step=0.5,
                     what="the captive-portal event")
            ev = agent.events("captive-portal")
            assert [(e["category"], e["reason"]) for e in ev] == [("tamper", CAPTIVE_REASON)]
            assert f"captive portal detected; using the network's DNS [{NETWORK_DNS}] until sign-in completes" \
                in agent.log()
            wait_for(lambda: (agent.status() or {}).get("captive"), 5, what="status captive")
            assert ("GET", "captive.apple.com", "/hotspot-detect.html") in portal.seen()
            # The network's DNS answers now, still filtered.
            assert ask("which.example") == ["192.0.2.222"]
            assert ask("pornhub.com") == ["0.0.0.0"]

            # Signed in, and the secure upstream reachable again: back to it.
            portal.sign_in()
            doh = UnboundDoH(upstream.workdir / "doh.pem", upstream.workdir / "doh.key",
                             records=["which.example. 60 IN A 192.0.2.111"], port=doh_port).start()
            try:
                wait_for(lambda: "captive portal: back to DNS over HTTPS" in agent.log(), 30,
                         what="the end of the captive window")
                wait_for(lambda: not (agent.status() or {"captive": True}).get("captive"), 5, what="status not captive")
                assert ask("which.example") == ["192.0.2.111"]
                assert len(agent.events("captive-portal")) == 1
            finally:
                doh.stop()
        finally:
            agent.stop()
            net.stop()


@pytest.mark.netns(**NS)
def test_open_network_is_no_portal(tmp_path, upstream):
    net = network(tmp_path, {"captive.apple.com": PORTAL})
    with FakePortal(PORTAL, 80, open=True) as portal:
        agent = GuardedAgent(upstream, free_port()).start()
        try:
            wait_for(lambda: ask("which.example") and len(portal.seen()) >= 2, 20, step=0.5,
                     what="two probes of the detection page")
            assert agent.events("captive-portal") == []
            assert not (agent.status() or {}).get("captive")
            assert "captive portal detected" not in agent.log()
        finally:
            agent.stop()
            net.stop()


def calls():
    try:
        return [json.loads(l) for l in (STATE / "calls.jsonl").read_text().splitlines()]
    except OSError:
        return []


@pytest.mark.netns(**NS)
def test_system_dns_and_watchdog_are_kept(tmp_path, upstream):
    net = network(tmp_path, {})
    WATCHDOG.parent.mkdir(parents=True, exist_ok=True)
    WATCHDOG.write_text("#!/bin/sh\nexec sleep 120\n")
    WATCHDOG.chmod(0o755)
    agent = GuardedAgent(upstream, free_port()).start()
    try:
        # Start-up: system DNS names the agent, the network's server kept aside.
        text = Path("/etc/resolv.conf").read_text()
        assert "nameserver 127.0.0.1\nnameserver ::1\n" in text
        assert f"# network nameserver {NETWORK_DNS}\n" in text

        # The watchdog's unit did not exist: written, enabled, started, reported.
        wait_for(lambda: agent.events("watchdog"), 10, what="the watchdog event")
        assert [(e["category"], e["reason"]) for e in agent.events("watchdog")] == [("tamper", WATCHDOG_REASON)]
        assert ["start", WATCHDOG_UNIT] in calls()
        assert Path("/etc/systemd/system", WATCHDOG_UNIT).exists()
        alive = agent.dir / "alive"
        assert oct(alive.stat().st_mode & 0o777) == "0o600"
        stamp = datetime.strptime(alive.read_text(), "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        assert abs((datetime.now(timezone.utc) - stamp).total_seconds()) < 5

        # Stopped behind the agent's back: started again.
        pid = int((STATE / f"{WATCHDOG_UNIT}.pid").read_text())
        os.kill(pid, 9)
        starts = calls().count(["start", WATCHDOG_UNIT])
        wait_for(lambda: calls().count(["start", WATCHDOG_UNIT]) > starts, 10, what="the watchdog started again")

        # resolv.conf edited: put back and reported.
        Path("/etc/resolv.conf").write_text("nameserver 8.8.8.8\n")
        wait_for(lambda: "nameserver 127.0.0.1" in Path("/etc/resolv.conf").read_text(), 10,
                 what="resolv.conf restored")
        wait_for(lambda: agent.events("system-dns"), 5, what="the system-dns event")
        assert [(e["category"], e["reason"]) for e in agent.events("system-dns")][:1] == [("bypass", DNS_REASON)]
        assert "system DNS had been changed; restored" in agent.log()

        # A resolv.conf that cannot be replaced: the failure is said as it is.
        held = tmp_path / "held.conf"
        held.write_text("nameserver 9.9.9.9\n")
        subprocess.run(["mount", "--bind", str(held), "/etc/resolv.conf"], check=True)
        subprocess.run(["mount", "-o", "remount,bind,ro", "/etc/resolv.conf"], check=True)
        try:
            wait_for(lambda: "system DNS had been changed; could not restore it" in agent.log(), 10,
                     what="the failure line")
            assert "could not set system DNS: " in agent.log()
            assert Path("/etc/resolv.conf").read_text() == "nameserver 9.9.9.9\n"
        finally:
            subprocess.run(["umount", "/etc/resolv.conf"], check=True)
        wait_for(lambda: "nameserver 127.0.0.1" in Path("/etc/resolv.conf").read_text(), 10,
                 what="resolv.conf restored once it can be")
    finally:
        agent.stop()
        net.stop()


# ---------------------------------------------------------------------------
# Under a real systemd, with systemd-resolved answering the machine.

BUILD = Path(os.environ.get("VIGREL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "dev"))


def _container_reason():
    from systemd_container import available
    return available()


@pytest.mark.skipif(_container_reason() != "", reason=_container_reason() or "containers available")
def test_resolved_link_made_a_default_route_again_is_put_back():
    from systemd_container import Container
    with Container(binds_ro={BUILD: "/mnt/build"}) as c:
        c.sh("systemd-run --unit=agent --service-type=exec /mnt/build/lumivale-vigrel run "
             "-listen '127.0.0.1:53,[::1]:53' -config /var/lib/vt -local-api off "
             "-doh 'https://doh.test:1/dns-query@127.0.0.1' -tick-ms 250 -guard-period-ms 1000")
        c.wait_for(lambda: c.read("/etc/systemd/resolved.conf.d/lumivale-vigrel.conf"), 20, what="the drop-in")
        c.wait_for(lambda: "(sdct0): no" in c.sh("resolvectl default-route"), 10,
                   what="the uplink no longer a default route")
        # The network hands the uplink a server, and someone makes it a
        # default route again: resolved would ask it beside the agent.
        c.sh("resolvectl dns sdct0 198.18.0.1 && resolvectl default-route sdct0 yes")
        c.wait_for(lambda: "(sdct0): no" in c.sh("resolvectl default-route"), 10,
                   what="the uplink's default route turned off again")
        c.wait_for(lambda: '"system-dns"' in (c.read("/var/lib/vt/blocked.jsonl") or ""), 10,
                   what="the system-dns event")
        resolv = c.read("/run/systemd/resolve/resolv.conf")
        assert "198.18.0.1" not in resolv and "nameserver 127.0.0.1" in resolv
        log = c.sh("journalctl -u agent --no-pager -o cat", check=False)
        assert "system DNS had been changed; restored" in log
        c.sh("systemctl stop agent", check=False)
