"""Overload keeps the cheap answers: with an upstream that stalls every
lookup, a burst of new names fills the agent's places for lookups in
flight, and the health name and blocked names are still answered at once.
Loopback only; the burst is a fixed number of datagrams."""
import socket
import time

import dns.message
import dns.query
import dns.rcode

from agent_support import HEALTH, Agent
import testca
from doh_fault_server import FaultServer

BURST = 400  # more than the 256 lookups that may wait at once


class StallingUpstream:
    """A DoH upstream whose every answer takes seconds."""

    def __init__(self, workdir):
        self.ca = testca.Authority.root("Vigrel Overload Test Root")
        leaf = self.ca.issue(names=["doh.test"], ips=["127.0.0.1"])
        leaf.write(workdir / "doh.pem", workdir / "doh.key")
        self.ca.write(workdir / "ca.pem")
        self.workdir = workdir
        self.server = FaultServer(workdir / "doh.pem", workdir / "doh.key").start()

    def args(self):
        return ["-doh", f"https://doh.test:{self.server.port}/stall@127.0.0.1",
                "-doh-ca", str(self.workdir / "ca.pem"), "-doh-pin", self.ca.pin]

    def stop(self):
        self.server.stop()


def test_health_and_blocked_names_answered_while_lookups_fill_every_place(tmp_path):
    up = StallingUpstream(tmp_path)
    agent = Agent(up).start()
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for i in range(BURST):
                s.sendto(dns.message.make_query(f"burst-{i}.example", "A").to_wire(), ("127.0.0.1", agent.port))
        time.sleep(0.5)  # the burst has been read and its lookups wait upstream
        for name, want in ((HEALTH, "127.0.0.1"), ("porn-overload.example", "0.0.0.0")):
            r = dns.query.udp(dns.message.make_query(name, "A"), "127.0.0.1", port=agent.port, timeout=1.5)
            assert r.rcode() == dns.rcode.NOERROR, name
            assert r.answer[0][0].address == want, name
    finally:
        agent.cleanup()
        up.stop()
