#!/usr/bin/python3
"""A captive portal for tests: a plain HTTP server that answers every
request with a redirect to its sign-in page until someone signs in, and then
like the open internet's detection page (200 with "Success").

    with FakePortal("192.0.2.80", 80) as portal:
        ...                    # requests are redirected
        portal.sign_in()       # from now on: 200 "Success"
        portal.requests        # (method, Host header, path) per request

open=True makes it the open internet from the start (no portal at all).
"""
import http.server
import threading

SUCCESS = b"<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"
SIGN_IN = b"<html><body><form method=post action=/login>Sign in to the network</form></body></html>"


class FakePortal:
    def __init__(self, host="127.0.0.1", port=0, open=False):
        self.host, self.port = host, port
        self.signed_in = open
        self.requests = []
        self._lock = threading.Lock()
        self._server = None

    def sign_in(self):
        with self._lock:
            self.signed_in = True

    def seen(self):
        with self._lock:
            return list(self.requests)

    def start(self) -> "FakePortal":
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                with outer._lock:
                    outer.requests.append((self.command, self.headers.get("Host", ""), self.path))
                    open_now = outer.signed_in
                if self.path == "/login":
                    outer.sign_in()
                    open_now = True
                if open_now:
                    self._send(200, SUCCESS, "text/html")
                elif self.path == "/portal":
                    self._send(200, SIGN_IN, "text/html")
                else:
                    self._send(302, b"", "text/html", location=f"http://{outer.host}/portal")

            def _send(self, status, body, ctype, location=None):
                self.send_response(status)
                if location:
                    self.send_header("Location", location)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            do_GET = _answer
            do_POST = _answer

        cls = type("S", (http.server.ThreadingHTTPServer,), {"address_family": 10 if ":" in self.host else 2,
                                                              "allow_reuse_address": True})
        self._server = cls((self.host, self.port), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    def stop(self):
        if self._server:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
