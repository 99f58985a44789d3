#!/usr/bin/python3
"""A real DNS-over-HTTPS server for tests: unbound serving RFC 8484 over
HTTP/2 on a free loopback port (or the address and port asked for), with a test certificate and local data only
(every other name is refused, nothing is ever asked upstream).

From Python:

    with UnboundDoH(cert, key, records=["a.example. 60 IN A 127.1.0.2"]) as srv:
        url = f"https://doh.test:{srv.port}/dns-query"

From a shell or a C++ test: prints "PORT <n>" once the server answers and
runs until its standard input closes or it gets SIGTERM:

    unbound_doh.py --cert C --key K [--listen 127.0.0.1 ...] [--data RR ...]
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

UNBOUND = shutil.which("unbound") or "/usr/sbin/unbound"


def _free_port(host: str) -> int:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _quote(text: str) -> str:
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class UnboundDoH:
    def __init__(self, cert, key, records=(), listen=("127.0.0.1",), endpoint="/dns-query", port=0):
        self.cert, self.key = str(Path(cert).resolve()), str(Path(key).resolve())
        self.records, self.listen, self.endpoint = list(records), list(listen), endpoint
        self.fixed_port = port  # 0: a free one
        self.port = port
        self.proc = None
        self.workdir = None

    def _config(self, port: int) -> str:
        lines = ["server:"]
        lines += [f"    interface: {a}@{port}" for a in self.listen]
        lines += [
            f"    https-port: {port}",
            f"    http-endpoint: {_quote(self.endpoint)}",
            f"    tls-service-key: {_quote(self.key)}",
            f"    tls-service-pem: {_quote(self.cert)}",
            "    num-threads: 1",
            '    username: ""',
            '    chroot: ""',
            f"    directory: {_quote(self.workdir)}",
            '    pidfile: ""',
            "    do-daemonize: no",
            "    use-syslog: no",
            "    access-control: 127.0.0.0/8 allow",
            "    access-control: ::1/128 allow",
            "    access-control: ::1/128 allow",
            '    module-config: "iterator"',
            '    local-zone: "." refuse',
        ]
        # Test addresses on a namespace's loopback: clients there speak from them.
        lines += [f"    access-control: {a}/{128 if ':' in a else 32} allow" for a in self.listen
                  if not a.startswith("127.") and a != "::1"]
        lines += [f"    local-data: {_quote(r)}" for r in self.records]
        lines += ["remote-control:", "    control-enable: no", ""]
        return "\n".join(lines)

    def _ready(self, deadline: float) -> bool:
        host = self.listen[0]
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((host, self.port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.02)
        return False

    def start(self) -> "UnboundDoH":
        self.workdir = tempfile.mkdtemp(prefix="vigrel-unbound-")
        os.chmod(self.workdir, 0o755)
        for _ in range(5):  # the free port may be taken before unbound binds it
            self.port = self.fixed_port or _free_port(self.listen[0])
            conf = Path(self.workdir) / "unbound.conf"
            conf.write_text(self._config(self.port))
            log = open(Path(self.workdir) / "unbound.log", "wb")
            self.proc = subprocess.Popen([UNBOUND, "-d", "-c", str(conf)], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
            log.close()
            if self._ready(time.monotonic() + 5):
                return self
            self._kill()
        log_text = (Path(self.workdir) / "unbound.log").read_text(errors="replace")
        self.stop()
        raise RuntimeError("unbound did not start:\n" + log_text)

    def _kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def stop(self):
        self._kill()
        if self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)
            self.workdir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="unbound DoH server for tests")
    ap.add_argument("--cert", required=True, help="PEM chain of the server certificate")
    ap.add_argument("--key", required=True)
    ap.add_argument("--listen", action="append", help="loopback address (repeatable)")
    ap.add_argument("--data", action="append", default=[], help="local-data record (repeatable)")
    ap.add_argument("--endpoint", default="/dns-query")
    ap.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    args = ap.parse_args(argv)

    srv = UnboundDoH(args.cert, args.key, args.data, args.listen or ["127.0.0.1"], args.endpoint,
                     port=args.port).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    print(f"PORT {srv.port}", flush=True)
    try:
        done.wait()
    finally:
        srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
