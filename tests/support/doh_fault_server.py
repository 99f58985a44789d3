#!/usr/bin/python3
"""A small DNS-over-HTTPS server for tests of a client's error paths, over
real TLS (HTTP/1.1 only). The first path segment picks the behaviour:

    /dns-query, /ok   200 with an answer: forwarded as plain DNS over UDP
                      to --upstream, or made here (A queries get --answer-a)
    /forbidden        403
    /short            200 with a 5-byte body
    /stall            waits 6 seconds, then answers like /ok
    /big              200 with a 70,000-byte body (an answer, then padding)

--log FILE appends one JSON line per request: method, path, HTTP version,
Content-Type, Accept, the TLS server name the client sent, body length.

From Python: FaultServer(cert, key, ...).start() / .stop() (or `with`).
From a shell or a C++ test: prints "PORT <n>" once listening and runs until
its standard input closes or it gets SIGTERM.
"""
import argparse
import http.server
import json
import signal
import socket
import ssl
import sys
import threading
import time

import dns.message
import dns.rdatatype
import dns.rrset

STALL_SECONDS = 6


def make_answer(query: bytes, answer_a: str) -> bytes:
    msg = dns.message.from_wire(query)
    resp = dns.message.make_response(msg)
    q = msg.question[0]
    if q.rdtype == dns.rdatatype.A:
        resp.answer.append(dns.rrset.from_text(q.name, 60, "IN", "A", answer_a))
    return resp.to_wire()


def forward(query: bytes, upstream: str) -> bytes:
    host, _, port = upstream.rpartition(":")
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(query, (host.strip("[]"), int(port)))
        return s.recv(65535)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def setup(self):
        self.request.settimeout(10)
        self.request.do_handshake()
        super().setup()

    def log_message(self, *args):  # quiet
        pass

    def _record(self, body_len: int):
        srv = self.server
        if not srv.log_path:
            return
        entry = {
            "method": self.command, "path": self.path, "version": self.request_version,
            "content_type": self.headers.get("Content-Type"), "accept": self.headers.get("Accept"),
            "sni": getattr(self.request, "vigrel_sni", None), "body_len": body_len,
        }
        with srv.log_lock, open(srv.log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def _send(self, status: int, body: bytes, ctype="application/dns-message"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _answer(self, query: bytes) -> bytes:
        if self.server.upstream:
            return forward(query, self.server.upstream)
        return make_answer(query, self.server.answer_a)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        query = self.rfile.read(length) if length else b""
        self._record(len(query))
        mode = self.path.split("?")[0].strip("/").split("/")[0]
        if mode == "forbidden":
            return self._send(403, b"forbidden\n", "text/plain")
        if mode == "short":
            return self._send(200, b"\x00\x01\x02\x03\x04")
        if mode == "stall":
            time.sleep(STALL_SECONDS)
        if mode == "big":
            return self._send(200, self._answer(query).ljust(70000, b"\x00"))
        if mode in ("dns-query", "ok", "stall"):
            try:
                return self._send(200, self._answer(query))
            except Exception as e:  # a query we cannot read
                return self._send(400, f"{e}\n".encode(), "text/plain")
        return self._send(404, b"not found\n", "text/plain")

    do_POST = _handle
    do_GET = _handle


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx, upstream, answer_a, log_path):
        self.ctx, self.upstream, self.answer_a, self.log_path = ctx, upstream, answer_a, log_path
        self.log_lock = threading.Lock()
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the request's own thread (Handler.setup), so
        # a slow client cannot hold up the others.
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):  # clients hang up on purpose
        pass


class FaultServer:
    def __init__(self, cert, key, upstream=None, answer_a="127.1.0.2", log_path=None, host="127.0.0.1"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        ctx.set_alpn_protocols(["http/1.1"])

        def sni(sslsock, name, _ctx):
            sslsock.vigrel_sni = name

        ctx.sni_callback = sni
        self.httpd = _Server((host, 0), ctx, upstream, answer_a, log_path)
        self.port = self.httpd.server_address[1]
        self.thread = None

    def start(self) -> "FaultServer":
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="DoH fault server for tests")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--upstream", help="plain DNS server (host:port) to forward /ok queries to")
    ap.add_argument("--answer-a", default="127.1.0.2", help="address in made-up A answers")
    ap.add_argument("--log", help="append one JSON line per request here")
    args = ap.parse_args(argv)

    srv = FaultServer(args.cert, args.key, args.upstream, args.answer_a, args.log, args.listen).start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    print(f"PORT {srv.port}", flush=True)
    done.wait()
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
