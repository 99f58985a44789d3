"""The Linux firewall table for real, in network namespaces of their own:
the platform tests (addresses of public resolvers on loopback, listeners on
them, clients with and without the agent's socket mark), and the agent
itself keeping its table while its encrypted DNS goes to a listed
resolver's address."""
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from agent_support import Agent, Upstream, free_port, wait_for

SUPPORT = Path(__file__).resolve().parents[1] / "support"
UNIT = Path(os.environ.get("VIGREL_BUILD_DIR", "build/dev")) / "unit_platform"
RESOLVERS = ["8.8.8.8/32", "1.1.1.1/32", "192.0.2.53/32", "2606:4700:4700::1111/128"]
NS = dict(addrs=RESOLVERS, tmpfs=["/var/lib", "/opt", "/run"], binds={SUPPORT / "fake_systemctl": "/usr/bin/systemctl"})
TABLE = ["nft", "list", "table", "inet", "lumivale_vigrel"]


def need_nft():
    if not shutil.which("nft"):
        pytest.skip("needs nft (scripts/install-deps.sh test)")


@pytest.mark.netns(addrs=RESOLVERS, etc=False)
def test_nft_table_in_a_namespace():
    need_nft()
    if not UNIT.exists():
        pytest.skip(f"needs {UNIT}")
    r = subprocess.run([str(UNIT), "--gtest_filter=NftNamespace.*", "--gtest_brief=1"],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SKIPPED" not in r.stdout, r.stdout


class ListedUpstream(Upstream):
    """The test's DoH server on 8.8.8.8:443, an address the rules block for
    everyone but the agent."""

    def __init__(self, workdir, records):
        super().__init__(workdir, records)
        self.server.listen = ["8.8.8.8"]
        config = self.server._config
        # Clients there connect from that address too.
        self.server._config = lambda port: config(port).replace(
            "    access-control: 127.0.0.0/8 allow", "    access-control: 8.8.8.8/32 allow")

    def start(self):
        import unbound_doh
        free = unbound_doh._free_port
        unbound_doh._free_port = lambda host: 443
        try:
            self.server.start()
        finally:
            unbound_doh._free_port = free
        return self

    def args(self):
        return ["-doh", "https://doh.test/dns-query@8.8.8.8",
                "-doh-ca", str(self.workdir / "ca.pem"), "-doh-pin", self.ca.pin]


def refused(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


@pytest.mark.netns(timeout=240, **NS)
def test_agent_keeps_its_table_and_reaches_a_listed_upstream(tmp_path):
    need_nft()
    Path("/etc/resolv.conf").write_text("nameserver 192.0.2.53\n")
    up = ListedUpstream(tmp_path / "doh", ["ok.example. 60 IN A 127.1.0.2"]).start()
    agent = Agent(up, extra_args=["-tick-ms", "500", "-guard-period-ms", "4000"])
    agent.args = [a for a in agent.args if a != "--no-system-dns"]
    try:
        agent.start()
        wait_for(lambda: subprocess.run(TABLE, capture_output=True).returncode == 0, 20, what="the table")
        # Blocked for this test's own connections, not for the agent's.
        assert refused("8.8.8.8", 443)
        assert agent.addresses("ok.example") == ["127.1.0.2"], agent.log()

        # Past the first pass (which checks at once), the periodic check
        # (shortened from a minute) is what puts it back.
        time.sleep(1.5)
        subprocess.run(["nft", "delete", "table", "inet", "lumivale_vigrel"], check=True)
        gone = time.monotonic()
        wait_for(lambda: subprocess.run(TABLE, capture_output=True).returncode == 0, 15, step=0.2,
                 what="the table back")
        assert time.monotonic() - gone <= 8
        assert refused("8.8.8.8", 443)
        assert agent.addresses("ok.example.") == ["127.1.0.2"]
        assert "firewall: " not in agent.log()
        wait_for(lambda: [e for e in agent.history() if e.get("host") == "firewall"], 10, what="the firewall event")
        assert len([e for e in agent.history() if e.get("host") == "firewall"]) == 1, agent.history()
    finally:
        agent.cleanup()
        up.stop()
