"""A flood of distinct names under one VPN service: the agent's memory stays
bounded and the account hears of the repeated attempts once, for the
service, not once per name. The built binary answers on loopback (a real
DoH upstream, the fake account); the flood is a fixed number of queries sent
in windows of a few hundred, so it ends by itself."""
import os
import socket
import struct
import time

import pytest

from agent_support import Agent, FakeAccount, Upstream, wait_for

FLOOD = 200_000
WARM = 20_000
WINDOW = 400
REPEATED = "Repeated attempts to reach"


def query(i):
    name = f"r{i}.nordvpn.com"
    q = struct.pack(">HHHHHH", i & 0xFFFF, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\x00" + struct.pack(">HH", 1, 1)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def flood(port, first, last):
    """Sends queries first..last-1, a window at a time, reading the answers
    that come back within a short wait; returns how many came back."""
    answered = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(("127.0.0.1", port))
        s.settimeout(0.05)
        for start in range(first, last, WINDOW):
            end = min(start + WINDOW, last)
            for i in range(start, end):
                s.send(query(i))
            for _ in range(end - start):
                try:
                    s.recv(512)
                except socket.timeout:
                    break
                answered += 1
    return answered


@pytest.fixture(scope="module")
def upstream(tmp_path_factory):
    u = Upstream(tmp_path_factory.mktemp("doh"), ["ok.example. 60 IN A 127.1.0.2"]).start()
    yield u
    u.stop()


def test_distinct_vpn_names_keep_memory_bounded_and_alert_once(upstream):
    with FakeAccount() as fa:
        dev = fa.add_device(id="dev-flood", name="Flood", interval=60, heartbeat=60)
        a = Agent(upstream, api_url=fa.url, token=dev["token"], device_id="dev-flood")
        try:
            a.start()
            got = flood(a.port, 0, WARM)
            before = rss_kib(a.proc.pid)
            got += flood(a.port, WARM, FLOOD)
            after = rss_kib(a.proc.pid)
            print(f"answered {got} of {FLOOD}; RSS {before} KiB -> {after} KiB")
            assert a.proc.poll() is None, a.log()
            assert got > FLOOD // 2, f"only {got} of {FLOOD} answered"
            # Unbounded tables grew by some 150 MB over this flood.
            assert after - before < 24 * 1024, f"RSS {before} KiB -> {after} KiB"

            def alerts():
                out = []
                for r in fa.requests("/api/vigrel/events"):
                    out += [e for e in (r["json"] or {}).get("events") or [] if e.get("reason", "").startswith(REPEATED)]
                return out
            wait_for(alerts, 10, what="the repeated-attempts alert")
            time.sleep(1)  # nothing more follows it
            got_alerts = alerts()
            assert [e["host"] for e in got_alerts] == ["nordvpn.com"], got_alerts
            assert a.log().count(REPEATED) == 1
        finally:
            a.cleanup()
