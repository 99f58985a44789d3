"""The resolver end to end: vigrel-dns-serve on loopback, a real DNS-over-HTTPS
upstream (unbound with a test CA), a scripted plain DNS server as the
network's DNS, and dnspython, dig and kdig as clients."""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

import dns.edns
import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
sys.path.insert(0, str(ROOT / "tests" / "support" / "tls"))
from plain_dns import PlainDNS  # noqa: E402
from testca import Authority  # noqa: E402
from unbound_doh import UnboundDoH  # noqa: E402


def serve_binary():
    for d in (os.environ.get("VIGREL_BUILD_DIR"), ROOT / "build" / "dev", ROOT / "build" / "dns"):
        if d and (Path(d) / "vigrel-dns-serve").exists():
            return str(Path(d) / "vigrel-dns-serve")
    return None


BIN = serve_binary()
pytestmark = pytest.mark.skipif(BIN is None or shutil.which("unbound") is None,
                                reason="vigrel-dns-serve or unbound missing")


def txt_data(name, size):
    """Distinct TXT records of one short string each, making an answer of
    about size bytes to a query without EDNS (unbound's config reader
    stumbles over very long local-data lines)."""
    left = size - 12 - (len(name) + 2 + 4)
    records, i = [], 0
    while left > 12 + 2 + 8:
        n = min(200, left - 12 - 1)
        records.append(f'{name}. 60 IN TXT "{i:06d}{"x" * (n - 6)}"')
        left -= 12 + 1 + n
        i += 1
    return records


RECORDS = [
    "allowed.example. 3600 IN A 127.1.0.2",
    "allowed.example. 3600 IN AAAA 2001:db8::2",
    "other.example. 3600 IN A 127.1.0.3",
    "filtered.example. 300 IN A 0.0.0.0",
    "forcesafesearch.google.com. 3600 IN A 216.239.38.120",
    *txt_data("big600.example", 600),
    *txt_data("big1100.example", 1100),
    *txt_data("big1400.example", 1400),
    *txt_data("big4000.example", 4000),
    *txt_data("big5000.example", 5000),
]


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    ca = Authority.root("Vigrel Test Root")
    ca.issue(names=["doh.test"], ips=["127.0.0.1"]).write(d / "server.pem", d / "server.key")
    ca.write(d / "ca.pem")
    other = Authority.root("Someone Else")
    other.write(d / "other.pem")
    return {"dir": d, "ca": str(d / "ca.pem"), "other": str(d / "other.pem"), "pin": ca.pin,
            "cert": d / "server.pem", "key": d / "server.key"}


@pytest.fixture(scope="module")
def doh(tls):
    with UnboundDoH(tls["cert"], tls["key"], records=RECORDS) as srv:
        yield srv


class Resolver:
    def __init__(self, tmp, config):
        self.path = Path(tmp) / f"serve-{time.monotonic_ns()}.json"
        self.path.write_text(json.dumps(config))
        self.proc = subprocess.Popen([BIN, "-config", str(self.path), "-stdin"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.listen = []
        self.lines = []
        self.stopped = False
        want = len(config.get("listen", ["x"]))
        while len(self.listen) < want:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("vigrel-dns-serve ended: " + self.proc.stderr.read())
            if line.startswith("LISTEN "):
                self.listen.append(line.split()[1])
        self.port = int(self.listen[0].rsplit(":", 1)[1])

    def stop(self):
        if self.stopped:
            return self.lines, ""
        self.stopped = True
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out, err = self.proc.communicate()
        self.lines += out.splitlines()
        return self.lines, err

    def blocks(self):
        lines, _ = self.stop()
        return [json.loads(l[6:]) for l in lines if l.startswith("BLOCK ")]

    def udp(self, q, timeout=3):
        return dns.query.udp(q, "127.0.0.1", port=self.port, timeout=timeout, ignore_unexpected=True)

    def tcp(self, q, timeout=3):
        return dns.query.tcp(q, "127.0.0.1", port=self.port, timeout=timeout)


@pytest.fixture
def resolver(tmp_path, doh, tls):
    started = []

    def make(**over):
        cfg = {
            "listen": ["127.0.0.1:0"],
            "upstreams": [{"url": f"https://doh.test:{doh.port}/dns-query", "addrs": ["127.0.0.1"],
                           "noPin": True}],
            "caFile": tls["ca"],
            "printBlocks": True,
        }
        cfg.update(over)
        r = Resolver(tmp_path, cfg)
        started.append(r)
        return r

    yield make
    for r in started:
        r.stop()


def query(name, rdtype="A", **kw):
    q = dns.message.make_query(name, rdtype, **kw)
    return q


def addrs(resp):
    return [rd.to_text() for rrset in resp.answer for rd in rrset]


# --- forwarding ------------------------------------------------------------


def test_allowed_names_come_through_doh_with_the_clients_id_and_case(resolver):
    r = resolver()
    q = query("AlLoWeD.ExAmPlE", "A")
    q.id = 0xBEEF
    resp = r.udp(q)
    assert resp.rcode() == dns.rcode.NOERROR
    assert resp.id == 0xBEEF
    assert resp.question[0].name.to_text() == "AlLoWeD.ExAmPlE."
    assert addrs(resp) == ["127.1.0.2"]
    six = r.tcp(query("allowed.example", "AAAA"))
    assert addrs(six) == ["2001:db8::2"]


def test_cache_serves_two_clients_and_keeps_edns_apart(tmp_path, tls):
    with UnboundDoH(tls["cert"], tls["key"], records=RECORDS) as up:
        r = Resolver(tmp_path, {"listen": ["127.0.0.1:0"], "caFile": tls["ca"],
                                "upstreams": [{"url": f"https://doh.test:{up.port}/dns-query",
                                               "addrs": ["127.0.0.1"], "noPin": True}]})
        try:
            first = r.udp(query("other.example"))
            assert addrs(first) == ["127.1.0.3"]
            up.stop()  # from here on only the cache can answer
            second = query("OTHER.example")
            second.id = 4242
            again = r.udp(second)
            assert addrs(again) == ["127.1.0.3"]
            assert again.id == 4242
            assert again.question[0].name.to_text() == "OTHER.example."
            # The same name with EDNS is another entry, which nobody can fill now.
            edns = r.udp(query("other.example", use_edns=0, payload=1232), timeout=15)
            assert edns.rcode() == dns.rcode.SERVFAIL
        finally:
            r.stop()


def test_untrusted_certificate_fails_then_falls_back_to_the_network(resolver, tls):
    r = resolver(caFile=tls["other"])
    assert r.udp(query("allowed.example"), timeout=15).rcode() == dns.rcode.SERVFAIL
    with PlainDNS({"allowed.example": "192.0.2.50"}) as net:
        r2 = resolver(caFile=tls["other"], network={"servers": [net.addr]})
        resp = r2.udp(query("allowed.example"), timeout=15)
        assert addrs(resp) == ["192.0.2.50"]
        assert net.seen("allowed.example")[0][3] != 0, "plain DNS uses a random ID, never 0"


def test_pinning_refuses_an_unpinned_authority(resolver, doh, tls):
    up = [{"url": f"https://doh.test:{doh.port}/dns-query", "addrs": ["127.0.0.1"], "noPin": False}]
    pinned = resolver(upstreams=up, pins=[tls["pin"]])
    assert addrs(pinned.udp(query("allowed.example"))) == ["127.1.0.2"]
    unpinned = resolver(upstreams=up)
    assert unpinned.udp(query("allowed.example"), timeout=15).rcode() == dns.rcode.SERVFAIL
    lines, _ = unpinned.stop()
    assert "PIN doh.test" in lines


def test_unreachable_first_bootstrap_address_is_skipped(resolver, doh):
    r = resolver(upstreams=[{"url": f"https://doh.test:{doh.port}/dns-query",
                             "addrs": ["127.0.0.9", "127.0.0.1"], "noPin": True}])
    for name in ("allowed.example", "other.example"):
        assert r.udp(query(name), timeout=10).rcode() == dns.rcode.NOERROR


def test_network_dns_fallback_private_names_and_tcp_retry(resolver, doh):
    with PlainDNS({"nas.home.example": "192.168.1.20", "printer": "192.168.1.21",
                   "big.home.example": "192.168.1.22", "allowed.example": "192.0.2.99"},
                  truncate_udp=["big.home.example"]) as net:
        r = resolver(network={"servers": [net.addr], "searchDomains": ["home.example"]})
        q = query("NAS.home.example")
        q.id = 777
        resp = r.udp(q)
        assert addrs(resp) == ["192.168.1.20"] and resp.id == 777
        assert resp.question[0].name.to_text() == "NAS.home.example."
        assert addrs(r.udp(query("printer"))) == ["192.168.1.21"]
        assert addrs(r.udp(query("big.home.example"))) == ["192.168.1.22"]
        assert [t for t, *_ in net.seen("big.home.example")] == ["udp", "tcp"]
        # Public names still go to the encrypted upstream.
        assert addrs(r.udp(query("allowed.example"))) == ["127.1.0.2"]
        assert not net.seen("allowed.example")

        # With the upstream unreachable, every query falls back, one by one.
        down = resolver(upstreams=[{"url": "https://doh.test:1/dns-query", "addrs": ["127.0.0.1"],
                                    "noPin": True}],
                        network={"servers": [net.addr]})
        assert addrs(down.udp(query("allowed.example"))) == ["192.0.2.99"]
        assert addrs(down.udp(query("allowed.example"))) == ["192.0.2.99"]
        assert len(net.seen("allowed.example")) == 2, "fallback answers are not cached"


def test_upstream_block_answer_is_recorded_as_filtered(resolver):
    r = resolver()
    assert addrs(r.udp(query("filtered.example"))) == ["0.0.0.0"]
    blocks = r.blocks()
    assert [(b["host"], b["category"], b["reason"]) for b in blocks] == [
        ("filtered.example", "filtered", "Blocked by Lumivale threat filtering.")]
    assert "profile" not in blocks[0] and "client" not in blocks[0]


# --- sizes -----------------------------------------------------------------


@pytest.mark.parametrize("name,payload,truncated", [
    ("big600.example", None, True),
    ("big1100.example", 1232, False),
    ("big1400.example", 1232, True),
    ("big4000.example", 8192, False),
    ("big5000.example", 8192, True),
])
def test_udp_size_limits(resolver, name, payload, truncated):
    r = resolver()
    q = query(name, "TXT", use_edns=0 if payload else False, payload=payload or 512)
    resp = r.udp(q)
    assert bool(resp.flags & dns.flags.TC) == truncated
    if truncated:
        assert resp.answer == [] and resp.question[0].name.to_text() == name + "."
        whole = r.tcp(q)
        assert not whole.flags & dns.flags.TC and len(whole.answer) == 1
    else:
        assert len(resp.answer) == 1 and len(resp.to_wire()) <= (payload or 512)


# --- local answers -----------------------------------------------------------


def soa_of(resp):
    assert len(resp.authority) == 1
    rr = resp.authority[0]
    assert rr.rdtype == dns.rdatatype.SOA and rr.ttl == 60
    soa = rr[0]
    assert (soa.serial, soa.refresh, soa.retry, soa.expire, soa.minimum) == (1, 60, 60, 60, 60)
    assert len(soa.mname.to_text()) == 16 and len(soa.rname.to_text()) == 20
    assert soa.rname.to_text().startswith("hostmaster.")
    return soa


def test_blocked_names_get_zero_addresses_or_nxdomain_with_the_soa(resolver):
    r = resolver()
    a = r.udp(query("porn-site.example", "A"))
    assert addrs(a) == ["0.0.0.0"] and a.answer[0].ttl == 60
    aaaa = r.tcp(query("porn-site.example", "AAAA"))
    assert addrs(aaaa) == ["::"]
    mx = r.udp(query("porn-site.example", "MX"))
    assert mx.rcode() == dns.rcode.NXDOMAIN and not mx.answer
    soa_of(mx)
    for name in ("dns.google", "www.nordvpn.com"):
        for t in ("A", "AAAA"):
            resp = r.udp(query(name, t))
            assert resp.rcode() == dns.rcode.NXDOMAIN
            assert resp.authority[0].name.to_text() == name + "."
            soa_of(resp)
    blocks = r.blocks()
    assert [b["category"] for b in blocks] == ["adult"] * 3 + ["bypass"] * 2 + ["vpn"] * 2
    assert blocks[0]["host"] == "porn-site.example" and blocks[0]["profile"] == "everyone"


def test_safesearch_answers_under_the_asked_name(resolver):
    r = resolver()
    resp = r.udp(query("WWW.Google.COM", "A"))
    assert resp.rcode() == dns.rcode.NOERROR
    assert [rr.rdtype for rr in resp.answer] == [dns.rdatatype.A]
    assert resp.answer[0].name.to_text() == "WWW.Google.COM."
    assert resp.answer[0].ttl <= 300
    assert addrs(resp) == ["216.239.38.120"]
    mx = r.udp(query("www.google.com", "MX"))
    assert mx.rcode() == dns.rcode.NOERROR and not mx.answer
    soa_of(mx)


def test_health_check_name_with_dig_and_kdig(resolver):
    r = resolver()
    name = "lumivale-vigrel-health.internal"
    for tool, tcp in (("dig", "+notcp"), ("dig", "+tcp"), ("kdig", "+notcp"), ("kdig", "+tcp")):
        if not shutil.which(tool):
            continue
        once = "+tries=1" if tool == "dig" else "+retry=0"
        out = subprocess.run([tool, "-p", str(r.port), "@127.0.0.1", name, "A", tcp, "+short",
                              "+time=3", once], capture_output=True, text=True, timeout=20)
        assert out.stdout.strip() == "127.0.0.1", (tool, tcp, out.stdout, out.stderr)
    resp = r.udp(query(name, "AAAA"))
    assert resp.rcode() == dns.rcode.NOERROR and not resp.answer
    soa_of(resp)
    assert r.udp(query(name, "A")).answer[0].ttl == 0
    assert r.blocks() == []


def raw_udp(port, data, timeout=0.5):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(data, ("127.0.0.1", port))
        try:
            return s.recv(65535)
        except socket.timeout:
            return None


def test_malformed_queries(resolver):
    r = resolver()
    two = query("a.example")
    wire = bytearray(two.to_wire())
    wire[5] = 2
    resp = dns.message.from_wire(raw_udp(r.port, bytes(wire)))
    assert resp.rcode() == dns.rcode.FORMERR and not resp.question
    inverse = query("a.example")
    inverse.set_opcode(dns.opcode.IQUERY)
    resp = r.udp(inverse)
    assert resp.rcode() == dns.rcode.NOTIMP
    response = dns.message.make_response(query("a.example"))
    assert raw_udp(r.port, response.to_wire()) is None
    assert raw_udp(r.port, b"\x01\x02\x03") is None
    # A TCP length below a DNS header ends the connection.
    with socket.create_connection(("127.0.0.1", r.port), timeout=3) as s:
        s.sendall(struct.pack("!H", 11))
        try:
            assert s.recv(10) == b""
        except ConnectionResetError:
            pass
