#!/usr/bin/python3
"""A scriptable plain DNS server for tests (UDP and TCP on one loopback
port), standing in for a network's own DNS servers.

    with PlainDNS({"nas.home.example": "192.168.1.20"}) as srv:
        srv.port, srv.queries        # (transport, name, type, id) per query

records maps a lower-case name to an IPv4 address (A queries) or to a
callable(query message, transport) returning a response message or None
(no answer). host and port say where it listens (port 0: a free one).
Names in truncate_udp get a TC answer without records over
UDP, so the asker has to come back over TCP. Everything else is NXDOMAIN.
"""
import socket
import socketserver
import struct
import threading

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset


class PlainDNS:
    def __init__(self, records=None, truncate_udp=(), host="127.0.0.1", port=0):
        self.records = dict(records or {})
        self.truncate_udp = {n.lower().rstrip(".") for n in truncate_udp}
        self.host = host
        self.queries = []
        self._lock = threading.Lock()
        self._servers = []
        self.port = port

    def _answer(self, wire: bytes, transport: str):
        try:
            q = dns.message.from_wire(wire)
        except Exception:
            return None
        name = q.question[0].name.to_text(omit_final_dot=True).lower()
        with self._lock:
            self.queries.append((transport, name, q.question[0].rdtype, q.id))
        rec = self.records.get(name)
        if callable(rec):
            r = rec(q, transport)
            return r.to_wire() if r is not None else None
        r = dns.message.make_response(q)
        r.flags |= dns.flags.RA
        if transport == "udp" and name in self.truncate_udp:
            r.flags |= dns.flags.TC
            return r.to_wire()
        if rec is None:
            r.set_rcode(dns.rcode.NXDOMAIN)
        elif q.question[0].rdtype == dns.rdatatype.A:
            r.answer.append(dns.rrset.from_text(q.question[0].name, 60, "IN", "A", rec))
        return r.to_wire()

    def start(self) -> "PlainDNS":
        outer = self

        class UDP(socketserver.BaseRequestHandler):
            def handle(self):
                data, sock = self.request
                out = outer._answer(data, "udp")
                if out is not None:
                    sock.sendto(out, self.client_address)

        class TCP(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.settimeout(3)
                try:
                    head = self.request.recv(2, socket.MSG_WAITALL)
                    if len(head) < 2:
                        return
                    (n,) = struct.unpack("!H", head)
                    data = self.request.recv(n, socket.MSG_WAITALL)
                except OSError:
                    return
                out = outer._answer(data, "tcp")
                if out is not None:
                    self.request.sendall(struct.pack("!H", len(out)) + out)

        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        for _ in range(20):  # one port for both transports
            udp_cls = type("U", (socketserver.ThreadingUDPServer,), {"address_family": family})
            tcp_cls = type("T", (socketserver.ThreadingTCPServer,), {"address_family": family,
                                                                     "allow_reuse_address": True})
            udp = udp_cls((self.host, self.port), UDP)
            port = udp.server_address[1]
            try:
                tcp = tcp_cls((self.host, port), TCP)
            except OSError:
                udp.server_close()
                if self.port:
                    raise
                continue
            self.port = port
            self._servers = [udp, tcp]
            break
        else:
            raise RuntimeError("no free port for the plain DNS server")
        for s in self._servers:
            s.daemon_threads = True
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        return self

    @property
    def addr(self) -> str:
        return f"[{self.host}]:{self.port}" if ":" in self.host else f"{self.host}:{self.port}"

    def seen(self, name):
        with self._lock:
            return [q for q in self.queries if q[1] == name]

    def stop(self):
        for s in self._servers:
            s.shutdown()
            s.server_close()
        self._servers = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
