"""Helpers for the agent's end-to-end tests: the built binary run as the
agent on loopback ports, its configuration directory, a real DoH upstream
(unbound with a test CA) and the fake account service. Everything listens
on 127.0.0.1 only and everything started is stopped again."""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dns.message
import dns.query
import dns.rdatatype

HERE = Path(__file__).resolve().parent
SUPPORT = HERE.parent / "support"
for sub in ("", "tls", "keys"):
    p = str(SUPPORT / sub)
    if p not in sys.path:
        sys.path.insert(0, p)

import signing  # noqa: E402
import testca  # noqa: E402
from fake_account import FakeAccount  # noqa: E402
from unbound_doh import UnboundDoH  # noqa: E402

HEALTH = "lumivale-vigrel-health.internal"
REPO = HERE.parent.parent


def binary() -> str:
    b = os.environ.get("VIGREL_BIN")
    if b:
        return b
    for d in ("build/agent", "build/dev", "build"):
        cand = REPO / d / "lumivale-vigrel"
        if cand.exists():
            return str(cand)
    raise RuntimeError("VIGREL_BIN is not set and no built lumivale-vigrel was found")


def free_port() -> int:
    """A loopback port free for both UDP and TCP at the time of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
            if port >= 20000:
                return port
    raise RuntimeError("no free port")


def now_ms() -> int:
    return int(time.time() * 1000)


def wait_for(pred, timeout, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= end:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


class Upstream:
    """A DoH server (unbound) with its own test CA, and the agent options
    that point the agent at it with pinning on."""

    def __init__(self, workdir: Path, records):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.ca = testca.Authority.root("Vigrel Agent Test Root")
        leaf = self.ca.issue(names=["doh.test"], ips=["127.0.0.1"])
        leaf.write(self.workdir / "doh.pem", self.workdir / "doh.key")
        self.ca.write(self.workdir / "ca.pem")
        self.server = UnboundDoH(self.workdir / "doh.pem", self.workdir / "doh.key", records=records)

    def start(self):
        self.server.start()
        return self

    def stop(self):
        self.server.stop()

    def args(self):
        return ["-doh", f"https://doh.test:{self.server.port}/dns-query@127.0.0.1",
                "-doh-ca", str(self.workdir / "ca.pem"), "-doh-pin", self.ca.pin]


def signed_policy(device_id, settings, issued_at=None, **extra):
    doc = {"type": "policy", "issuedAt": issued_at or now_ms(), "expiresAt": 0, "deviceId": device_id,
           "deviceName": "Test Device", "settings": {"adult": True, "gambling": True, "phishing": True,
                                                     "malware": True, "insecure": True, "vpn": True,
                                                     "allow": [], **settings},
           "interval": 60, "heartbeat": 60, **extra}
    return signing.envelope(doc)


class Agent:
    """One agent process with its own configuration directory."""

    def __init__(self, upstream: Upstream, api_url=None, token=None, device_id=None, policy=None,
                 local_api="off", extra_config=None, listen=None, extra_args=()):
        self.dir = Path(tempfile.mkdtemp(prefix="vigrel-agent-e2e-"))
        self.port = free_port()
        self.listen = listen or f"127.0.0.1:{self.port}"
        self.local_api = local_api
        cfg = {}
        if api_url:
            cfg["api"] = api_url
        if token:
            cfg["token"] = token
        if device_id:
            cfg["deviceId"] = device_id
        if policy:
            cfg["policy"] = policy
        cfg.update(extra_config or {})
        self.write_config(cfg)
        self.args = [binary(), "run", "--no-system-dns", "-listen", self.listen, "-config", str(self.dir),
                     "-local-api", local_api, *upstream.args(), *extra_args]
        self.proc = None
        self.stderr = None

    # -- files -----------------------------------------------------------

    @property
    def config_path(self) -> Path:
        return self.dir / "config.json"

    def write_config(self, cfg):
        self.config_path.write_text(json.dumps(cfg, indent=2))
        os.chmod(self.config_path, 0o600)

    def config(self):
        return json.loads(self.config_path.read_text())

    def status(self):
        try:
            return json.loads((self.dir / "status.json").read_text())
        except (OSError, ValueError):
            return None

    def log(self) -> str:
        try:
            return (self.dir / "vigrel.log").read_text(errors="replace")
        except OSError:
            return ""

    def history(self):
        out = []
        try:
            for line in (self.dir / "blocked.jsonl").read_text().splitlines():
                out.append(json.loads(line))
        except OSError:
            pass
        return out

    # -- process ---------------------------------------------------------

    def start(self, wait_ready=True):
        self.stderr = open(self.dir / "stderr.txt", "wb")
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self.stderr,
                                     stderr=subprocess.STDOUT)
        if wait_ready:
            # status.json is first written after the start-up sync and heartbeat.
            wait_for(lambda: self.status() is not None or self.proc.poll() is not None, float(os.environ.get("VIGREL_START_WAIT", "20")),
                     what="the agent's first status.json")
            if self.proc.poll() is not None:
                raise AssertionError(f"agent exited with {self.proc.returncode}:\n{self.log()}")
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.stderr:
            self.stderr.close()
            self.stderr = None
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop()
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()

    # -- DNS -------------------------------------------------------------

    def query(self, name, rdtype="A", port=None, tcp=False):
        q = dns.message.make_query(name, rdtype)
        fn = dns.query.tcp if tcp else dns.query.udp
        return fn(q, "127.0.0.1", port=port or self.port, timeout=5)

    def addresses(self, name, rdtype="A"):
        r = self.query(name, rdtype)
        out = []
        for rrset in r.answer:
            for rd in rrset:
                if rd.rdtype == dns.rdatatype.from_text(rdtype):
                    out.append(rd.to_text())
        return out

    def blocked(self, name) -> bool:
        return self.addresses(name) == ["0.0.0.0"]
