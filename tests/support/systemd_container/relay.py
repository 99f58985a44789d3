#!/usr/bin/python3
"""Carries connections from one address to another, each either
"host:port" (TCP) or a path (a Unix socket). The container's network is
private: a service the test runs on the host (the fake account) is reached
from inside through a Unix socket bound into the container, with one relay
on each side.

    relay.py LISTEN TARGET           (runs until killed)
    from relay import Relay; Relay(listen, target).start() ... .stop()
"""
import os
import socket
import sys
import threading


def _sock(addr):
    if ":" in addr and not addr.startswith("/"):
        host, port = addr.rsplit(":", 1)
        return socket.socket(socket.AF_INET, socket.SOCK_STREAM), (host, int(port))
    return socket.socket(socket.AF_UNIX, socket.SOCK_STREAM), addr


def _pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Relay:
    def __init__(self, listen, target):
        self.target = target
        self.server, addr = _sock(listen)
        if isinstance(addr, str) and os.path.exists(addr):
            os.unlink(addr)
        if not isinstance(addr, str):
            self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(addr)
        if isinstance(addr, str):
            os.chmod(addr, 0o666)
        self.server.listen(64)
        self._stop = False

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            out, addr = _sock(self.target)
            try:
                out.connect(addr)
            except OSError:
                conn.close()
                continue
            for a, b in ((conn, out), (out, conn)):
                threading.Thread(target=_pump, args=(a, b), daemon=True).start()

    def start(self):
        threading.Thread(target=self._serve, daemon=True).start()
        return self

    def stop(self):
        self._stop = True
        try:
            self.server.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.server.close()


if __name__ == "__main__":
    Relay(sys.argv[1], sys.argv[2])._serve()
