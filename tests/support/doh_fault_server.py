#!/usr/bin/python3
"""A small DNS-over-HTTPS server for tests of a client's error paths, over
real TLS (HTTP/1.1 only). The first path segment picks the behaviour:

    /dns-query, /ok   200 with an answer: forwarded as plain DNS over UDP
                      to --upstream, or made here (A queries get --answer-a)
    /forbidden        403
    /short            200 with a 5-byte body
    /stall            waits 6 seconds, then answers like /ok
    /big              200 with a 70,000-byte body (an answer, then padding)

    /slow             waits 0.2 seconds, then answers like /ok

With --http2 the same paths are served over HTTP/2 only (ALPN "h2"), with
two more that HTTP/2 clients must survive:

    /goaway           the connection is ended with GOAWAY, refusing the stream
    /close            response headers, then the connection is cut mid-stream

and --max-streams N advertises SETTINGS_MAX_CONCURRENT_STREAMS = N.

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
SLOW_SECONDS = 0.2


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
        if mode == "slow":
            time.sleep(SLOW_SECONDS)
        if mode == "big":
            return self._send(200, self._answer(query).ljust(70000, b"\x00"))
        if mode in ("dns-query", "ok", "stall", "slow"):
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


class _H2Connection:
    """One HTTP/2 client connection, served on a thread of its own; answers
    that wait run on threads of their own, so streams overlap."""

    def __init__(self, server, sock):
        import h2.config
        import h2.connection
        self.server, self.sock = server, sock
        self.lock = threading.Lock()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.streams = {}
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:
                self.closed = True

    def hang_up(self):
        # shutdown first: a plain close leaves the socket open while the
        # reading thread still sits in recv on it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def respond(self, stream_id, status, body, ctype="application/dns-message"):
        import h2.exceptions
        with self.lock:
            if self.closed:
                return
            try:
                self.conn.send_headers(stream_id, [(":status", str(status)), ("content-type", ctype),
                                                   ("content-length", str(len(body)))])
                self.conn.send_data(stream_id, body, end_stream=True)
            except h2.exceptions.H2Error:
                return
            self.flush()

    def handle(self, stream_id, headers, body):
        srv = self.server
        path = headers.get(":path", "")
        if srv.log_path:
            entry = {"method": headers.get(":method"), "path": path, "version": "HTTP/2",
                     "content_type": headers.get("content-type"), "accept": headers.get("accept"),
                     "sni": getattr(self.sock, "vigrel_sni", None), "body_len": len(body)}
            with srv.log_lock, open(srv.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        mode = path.split("?")[0].strip("/").split("/")[0]
        if mode == "goaway":
            with self.lock:
                self.conn.close_connection(last_stream_id=max(0, stream_id - 2))
                self.flush()
                self.closed = True
            self.hang_up()
            return
        if mode == "close":
            with self.lock:
                self.conn.send_headers(stream_id, [(":status", "200"), ("content-type", "application/dns-message"),
                                                   ("content-length", "100")])
                self.flush()
                self.closed = True
            self.hang_up()
            return
        if mode == "forbidden":
            return self.respond(stream_id, 403, b"forbidden\n", "text/plain")
        if mode == "short":
            return self.respond(stream_id, 200, b"\x00\x01\x02\x03\x04")
        if mode in ("stall", "slow"):
            time.sleep(STALL_SECONDS if mode == "stall" else SLOW_SECONDS)
        try:
            answer = forward(body, srv.upstream) if srv.upstream else make_answer(body, srv.answer_a)
        except Exception as e:  # a query we cannot read
            return self.respond(stream_id, 400, f"{e}\n".encode(), "text/plain")
        self.respond(stream_id, 200, answer)

    def run(self):
        import h2.events
        import h2.exceptions
        import h2.settings
        try:
            self.sock.settimeout(30)
            self.sock.do_handshake()
            with self.lock:
                self.conn.initiate_connection()
                if self.server.max_streams:
                    self.conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.server.max_streams})
                self.flush()
            while not self.closed:
                data = self.sock.recv(65535)
                if not data:
                    break
                with self.lock:
                    try:
                        events = self.conn.receive_data(data)
                    except h2.exceptions.H2Error:
                        break
                    for ev in events:
                        if isinstance(ev, h2.events.RequestReceived):
                            self.streams[ev.stream_id] = [{k.decode() if isinstance(k, bytes) else k:
                                                           v.decode() if isinstance(v, bytes) else v
                                                           for k, v in ev.headers}, b""]
                        elif isinstance(ev, h2.events.DataReceived):
                            if ev.stream_id in self.streams:
                                self.streams[ev.stream_id][1] += ev.data
                            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        elif isinstance(ev, h2.events.StreamEnded) and ev.stream_id in self.streams:
                            hdrs, body = self.streams.pop(ev.stream_id)
                            threading.Thread(target=self.handle, args=(ev.stream_id, hdrs, body), daemon=True).start()
                    self.flush()
        except OSError:
            pass
        finally:
            self.closed = True
            try:
                self.sock.close()
            except OSError:
                pass


class _H2Server:
    def __init__(self, addr, ctx, upstream, answer_a, log_path, max_streams):
        self.ctx, self.upstream, self.answer_a, self.log_path = ctx, upstream, answer_a, log_path
        self.max_streams = max_streams
        self.log_lock = threading.Lock()
        fam = socket.AF_INET6 if ":" in addr[0] else socket.AF_INET
        self.socket = socket.socket(fam, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(addr)
        self.socket.listen(64)
        self.server_address = self.socket.getsockname()
        self._stop = threading.Event()

    def serve_forever(self):
        self.socket.settimeout(0.2)
        while not self._stop.is_set():
            try:
                raw, _ = self.socket.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock = self.ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
            threading.Thread(target=_H2Connection(self, sock).run, daemon=True).start()

    def shutdown(self):
        self._stop.set()

    def server_close(self):
        self.socket.close()


class FaultServer:
    def __init__(self, cert, key, upstream=None, answer_a="127.1.0.2", log_path=None, host="127.0.0.1",
                 http2=False, max_streams=0):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(str(cert), str(key))
        ctx.set_alpn_protocols(["h2"] if http2 else ["http/1.1"])

        def sni(sslsock, name, _ctx):
            sslsock.vigrel_sni = name

        ctx.sni_callback = sni
        if http2:
            self.httpd = _H2Server((host, 0), ctx, upstream, answer_a, log_path, max_streams)
        else:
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
    ap.add_argument("--http2", action="store_true", help="serve HTTP/2 only")
    ap.add_argument("--max-streams", type=int, default=0, help="SETTINGS_MAX_CONCURRENT_STREAMS (HTTP/2)")
    args = ap.parse_args(argv)

    srv = FaultServer(args.cert, args.key, args.upstream, args.answer_a, args.log, args.listen,
                      args.http2, args.max_streams).start()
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
