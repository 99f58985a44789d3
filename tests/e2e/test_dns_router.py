"""Router mode in a network namespace of its own: clients of the home network
(private, shared address space, unique-local) are served and named in block
records; a public address is ignored over UDP and cut off over TCP."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import dns.exception
import dns.message
import dns.query
import pytest

ROOT = Path(__file__).resolve().parents[2]


def serve_binary():
    for d in (os.environ.get("VIGREL_BUILD_DIR"), ROOT / "build" / "dev", ROOT / "build" / "dns"):
        if d and (Path(d) / "vigrel-dns-serve").exists():
            return str(Path(d) / "vigrel-dns-serve")
    return None


CLIENTS = {  # source address -> served?
    "100.64.1.1": True,
    "192.168.1.5": True,
    "203.0.113.5": False,
    "fd00::5": True,
    "2001:db8::5": False,
}


def inside(binary: str) -> int:
    """Runs in the new namespace: loopback only, with the client addresses on it."""
    run = lambda *a: subprocess.run(a, check=True)  # noqa: E731
    run("ip", "link", "set", "lo", "up")
    for addr in CLIENTS:
        run("ip", "-6" if ":" in addr else "-4", "addr", "add", addr, "dev", "lo")
    cfg = Path(tempfile.mkdtemp()) / "router.json"
    cfg.write_text(json.dumps({"listen": ["0.0.0.0:0", "[::]:0"], "router": True, "printBlocks": True,
                               "upstreams": [{"url": "https://doh.test:1/dns-query", "addrs": ["127.0.0.1"]}]}))
    proc = subprocess.Popen([binary, "-config", str(cfg)], stdout=subprocess.PIPE, text=True)
    ports = {}
    while len(ports) < 2:
        line = proc.stdout.readline()
        if not line:
            print("vigrel-dns-serve ended early")
            return 1
        if line.startswith("LISTEN "):
            bound = line.split()[1]
            ports["6" if bound.startswith("[") else "4"] = int(bound.rsplit(":", 1)[1])
    problems = []
    try:
        for src, served in CLIENTS.items():
            port = ports["6" if ":" in src else "4"]
            q = dns.message.make_query("porn-site.example", "A")
            try:
                r = dns.query.udp(q, src, port=port, source=src, timeout=0.5)
                got = bool(r.answer)
            except dns.exception.Timeout:
                got = False
            if got != served:
                problems.append(f"udp from {src}: served={got}")
            try:
                r = dns.query.tcp(q, src, port=port, source=src, timeout=1)
                got = bool(r.answer)
            except (EOFError, ConnectionError, dns.exception.Timeout, OSError):
                got = False
            if got != served:
                problems.append(f"tcp from {src}: served={got}")
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=10)
    clients = [json.loads(l[6:]).get("client", "") for l in out.splitlines() if l.startswith("BLOCK ")]
    want = [c for c, ok in CLIENTS.items() if ok for _ in range(2)]
    if clients != want:
        problems.append(f"block record clients {clients}, want {want}")
    print("\n".join(problems))
    return 1 if problems else 0


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("unshare") or serve_binary() is None,
                    reason="needs root, unshare and vigrel-dns-serve")
def test_router_mode_serves_private_clients_only():
    out = subprocess.run(["unshare", "--net", "/usr/bin/python3", __file__, serve_binary()],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stdout + out.stderr


if __name__ == "__main__":
    sys.exit(inside(sys.argv[1]))
