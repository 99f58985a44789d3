#!/usr/bin/python3
"""A fake Lumivale account service for tests.

It answers every request of the account API ("/api/vigrel/...") the way the
real service does, with documents signed by the development key "k1", and
it can be told, per test, to misbehave: answer a status, junk, a huge or slow
body, an unsigned or forged document, a chosen Date header. It records every
request it receives so tests can look at what the device sent.

In-process (pytest):

    from fake_account import FakeAccount
    with FakeAccount() as fa:                 # http://127.0.0.1:<free port>
        token = fa.add_device(id="dev-1", name="Laptop")["token"]
        fa.fault("/api/vigrel/policy", status=500, times=1)
        ...
        fa.requests("/api/vigrel/events")     # what arrived

As a process (C++ tests, the end-to-end suite):

    server.py --port 0 [--tls-cert chain.pem --tls-key key.pem] [--token T]

prints "PORT <n>" once it listens and stops when its standard input closes
or on SIGTERM. The same controls are then reached by POST /_control with a
JSON object {"op": <name>, ...}; GET /_control/requests[?path=...] lists what
arrived. See README.md for the operations.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from email.utils import formatdate
from pathlib import Path

_HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(_HERE.parent / "keys"))
import signing  # noqa: E402  (tests/support/keys/signing.py)

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402

CATEGORY_CODES = {
    "phishing": 1, "malware": 2, "adult": 3, "gambling": 4, "drugs": 5, "weapons": 6,
    "extremism": 7, "piracy": 8, "cryptomining": 9, "stalkerware": 10, "ads": 11,
    "social": 12, "gaming": 13, "nudify": 14, "anonchat": 15, "newdomain": 16, "csam": 17,
}

DEFAULT_SETTINGS = {"adult": True, "gambling": True, "phishing": True, "malware": True,
                    "insecure": True, "vpn": True, "allow": []}


def now_ms() -> int:
    return int(time.time() * 1000)


def host_hash(name: str) -> int:
    """First 8 bytes of SHA-256 of the name, big-endian (the bundle's key)."""
    return int.from_bytes(hashlib.sha256(name.encode()).digest()[:8], "big")


def make_bundle(entries, created=None) -> bytes:
    """An "LVB1" file for [(host or hash, category or code), ...]."""
    rows = []
    for key, cat in entries:
        h = key if isinstance(key, int) else host_hash(key)
        code = cat if isinstance(cat, int) else CATEGORY_CODES.get(cat, 0)
        rows.append((h, code))
    rows.sort(key=lambda r: r[0])
    out = bytearray(b"LVB1")
    out += struct.pack(">II", len(rows), int(created if created is not None else time.time()))
    for h, code in rows:
        out += struct.pack(">QB", h, code)
    return bytes(out)


def _b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Device:
    def __init__(self, token, id, name, platform="windows"):
        self.token, self.id, self.name, self.platform = token, id, name, platform
        self.removed = False
        self.settings = json.loads(json.dumps(DEFAULT_SETTINGS))
        self.interval = 300
        self.heartbeat = 300
        self.expires_at = 0
        self.features = {}
        self.uninstall = None          # {"salt", "hash", "expiresAt"} for offline code checks
        self.uninstall_codes = set()   # codes the service approves online
        self.assignments = {}
        self.guardian = None           # the guardian policy object, or None
        self.issued_at = now_ms()
        self.guardian_issued_at = self.issued_at

    def policy_doc(self, account):
        return {"type": "policy", "issuedAt": self.issued_at, "expiresAt": self.expires_at,
                "deviceId": self.id, "deviceName": self.name, "settings": self.settings,
                "interval": self.interval, "heartbeat": self.heartbeat,
                "uninstall": self.uninstall, "features": self.features}

    def guardian_doc(self):
        return {"type": "guardian", "issuedAt": self.guardian_issued_at, "deviceId": self.id,
                "guardian": self.guardian}

    def info(self):
        return {"token": self.token, "id": self.id, "name": self.name, "removed": self.removed,
                "issuedAt": self.issued_at}


class Account:
    """The service's state and every answer it gives; thread-safe."""

    def __init__(self, token=None, device_id="dev-1", device_name="Test Device"):
        self.lock = threading.Lock()
        self.key = signing.load_key()
        self.forger = ec.generate_private_key(ec.SECP256R1())
        self.devices = {}
        self.enroll_codes = {"123456": None}
        self.received = []
        self.faults = []
        self.events, self.usage, self.appeals, self.heartbeats = [], [], [], []
        self.updates = {}       # (platform, arch) -> manifest
        self.files = {}         # name -> bytes
        self.hashes = {}        # sha256 -> verdict
        self.bundle_entries = []
        self.lookup_entries = []
        self.lookup_ttl = 3600
        self.clock_offset_ms = 0
        self._bundle = None
        self._next_id = 1
        if token:
            self.add_device(token=token, id=device_id, name=device_name)

    # -- signing -----------------------------------------------------------

    def envelope(self, doc, mode=None):
        """The envelope for doc, or a broken one: "unsigned" (null),
        "emptysig", "forged" (another key), "badkid", "der" (a DER
        signature)."""
        if mode == "unsigned":
            return None
        payload = json.dumps(doc, separators=(",", ":")).encode()
        if mode == "forged":
            return {"payload": _b64(payload), "sig": _b64(signing.sign_payload(payload, self.forger)),
                    "kid": "k1"}
        env = signing.envelope(payload, key=self.key)
        if mode == "emptysig":
            env["sig"] = ""
        elif mode == "badkid":
            env["kid"] = "k9"
        elif mode == "der":
            der = self.key.sign(payload, ec.ECDSA(hashes.SHA256()))
            env["sig"] = _b64(der)
        return env

    def signed(self, doc, fault, key):
        mode = None
        want = (fault or {}).get("envelope")
        if want and want.get("key", "signed") == key:
            mode = want.get("mode")
            doc = {**doc, **(want.get("patch") or {})}
            if mode == "otherdevice":
                doc["deviceId"] = "another-device"
                mode = None
            elif mode == "wrongkind":
                doc["type"] = "update" if doc.get("type") != "update" else "policy"
                mode = None
            elif mode == "older":
                doc["issuedAt"] = doc.get("issuedAt", 0) - 60000
                mode = None
            elif mode == "notjson":
                return self._raw_envelope(b"not json at all")
        return self.envelope(doc, mode)

    def _raw_envelope(self, payload: bytes):
        return {"payload": _b64(payload), "sig": _b64(signing.sign_payload(payload, self.key)), "kid": "k1"}

    # -- controls ------------------------------------------------------------

    def add_device(self, token=None, id=None, name="Test Device", **fields):
        with self.lock:
            if id is None:
                id = f"dev-{self._next_id}"
            self._next_id += 1
            token = token or f"tok-{id}-{os.urandom(6).hex()}"
            d = Device(token, id, name)
            self.devices[token] = d
        self.update_device(token, **fields)
        return d.info()

    def update_device(self, token, **fields):
        """Changes a device's policy (or guardian) and issues a new one."""
        keys = {"settings", "interval", "heartbeat", "expiresAt", "features", "uninstall",
                "uninstallCodes", "assignments", "guardian", "name", "issuedAt", "removed"}
        unknown = set(fields) - keys
        if unknown:
            raise ValueError(f"unknown device fields {sorted(unknown)}")
        with self.lock:
            d = self.devices[token]
            if "settings" in fields:
                s = json.loads(json.dumps(DEFAULT_SETTINGS))
                s.update(fields["settings"] or {})
                d.settings = s
            for k, attr in (("interval", "interval"), ("heartbeat", "heartbeat"),
                            ("expiresAt", "expires_at"), ("features", "features"),
                            ("uninstall", "uninstall"), ("assignments", "assignments"),
                            ("name", "name"), ("removed", "removed")):
                if k in fields:
                    setattr(d, attr, fields[k])
            if "uninstallCodes" in fields:
                d.uninstall_codes = set(fields["uninstallCodes"])
            policy_changed = any(k in fields for k in ("settings", "interval", "heartbeat", "expiresAt",
                                                       "features", "uninstall", "name"))
            if "issuedAt" in fields:
                d.issued_at = fields["issuedAt"]
            elif policy_changed:
                d.issued_at = max(now_ms(), d.issued_at + 1)
            if "guardian" in fields:
                d.guardian = fields["guardian"]
                d.guardian_issued_at = max(now_ms(), d.guardian_issued_at + 1)
            return d.info()

    def remove_device(self, token):
        with self.lock:
            self.devices[token].removed = True

    def fault(self, path, times=1, method=None, **what):
        """Makes the next `times` requests to path (-1: all) misbehave:
        status, body (text or JSON value), delay (s, before answering),
        date (Date header text, "" to leave it out), huge (body bytes),
        trickle ([chunk bytes, seconds between chunks]), close (drop the
        connection), cut (drop it after that many body bytes), endless (a
        body that never ends), envelope ({"mode", "key"}), headers (extra)."""
        allowed = {"status", "body", "delay", "date", "huge", "trickle", "close", "envelope", "headers", "endless",
                   "cut"}
        unknown = set(what) - allowed
        if unknown:
            raise ValueError(f"unknown fault fields {sorted(unknown)}")
        with self.lock:
            self.faults.append({"path": path, "method": method, "times": times, **what})

    def clear_faults(self):
        with self.lock:
            self.faults = []

    def set_intel(self, bundle=None, lookup=None, ttl=None):
        """bundle/lookup: [[host or hash, category], ...] or {host: category}."""
        def rows(v):
            return [tuple(e) for e in (v.items() if isinstance(v, dict) else v)]
        with self.lock:
            if bundle is not None:
                self.bundle_entries = rows(bundle)
                self._bundle = None
            if lookup is not None:
                self.lookup_entries = rows(lookup)
            if ttl is not None:
                self.lookup_ttl = ttl

    def set_update(self, platform, arch, version=None, url=None, sha256=None):
        with self.lock:
            if version is None:
                self.updates.pop((platform, arch), None)
            else:
                self.updates[(platform, arch)] = {"platform": platform, "arch": arch, "version": version,
                                                  "url": url or "", "sha256": sha256 or ""}

    def set_file(self, name, data: bytes):
        with self.lock:
            self.files[name] = bytes(data)

    def set_hash(self, sha256, known=True, verdict="malicious", name="", source="test"):
        with self.lock:
            self.hashes[sha256.lower()] = {"known": known, "verdict": verdict, "name": name, "source": source}

    def reset(self):
        """Forgets faults and what was received (devices stay)."""
        with self.lock:
            self.faults = []
            self.received = []
            self.events, self.usage, self.appeals, self.heartbeats = [], [], [], []

    def requests(self, path=None):
        with self.lock:
            return [r for r in self.received if path is None or r["path"] == path]

    def control(self, op: dict):
        """The control API as one call (used by POST /_control)."""
        op = dict(op)
        name = op.pop("op", None)
        if name == "reset":
            self.reset()
            return {}
        if name == "device":
            token = op.pop("token", None)
            with self.lock:
                exists = token in self.devices
            if exists:
                return self.update_device(token, **op)
            return self.add_device(token=token, **op)
        if name == "remove_device":
            self.remove_device(op["token"])
            return {}
        if name == "enroll_code":
            with self.lock:
                self.enroll_codes[op["code"]] = op.get("id")
            return {}
        if name == "fault":
            self.fault(op.pop("path"), **op)
            return {}
        if name == "clear_faults":
            self.clear_faults()
            return {}
        if name == "intel":
            self.set_intel(op.get("bundle"), op.get("lookup"), op.get("ttl"))
            return {}
        if name == "update":
            self.set_update(op["platform"], op["arch"], op.get("version"), op.get("url"), op.get("sha256"))
            return {}
        if name == "file":
            if "path" in op:
                data = Path(op["path"]).read_bytes()
            elif "data" in op:
                data = base64.b64decode(op["data"])
            else:
                data = b"\0" * int(op.get("size", 0))
            self.set_file(op["name"], data)
            return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        if name == "hash":
            self.set_hash(op.pop("sha256"), **op)
            return {}
        if name == "clock":
            with self.lock:
                self.clock_offset_ms = int(op.get("offset_ms", 0))
            return {}
        if name == "requests":
            return {"requests": self.requests(op.get("path"))}
        if name == "sign":
            return {"envelope": self.envelope(op["doc"], op.get("mode"))}
        raise ValueError(f"unknown control op {name!r}")

    # -- answers -------------------------------------------------------------

    def take_fault(self, method, path):
        with self.lock:
            for f in self.faults:
                if f["path"] != path or (f["method"] and f["method"] != method) or f["times"] == 0:
                    continue
                if f["times"] > 0:
                    f["times"] -= 1
                return dict(f)
        return None

    def bundle(self):
        with self.lock:
            if self._bundle is None:
                data = make_bundle(self.bundle_entries)
                self._bundle = (data, '"' + hashlib.sha256(data).hexdigest()[:16] + '"')
            return self._bundle

    def device_for(self, headers):
        auth = headers.get("authorization", "")
        if not auth.startswith("Bearer "):
            return None
        with self.lock:
            d = self.devices.get(auth[len("Bearer "):])
        return d if d and not d.removed else None

    def answer(self, method, path, query, headers, body, fault):
        """(status, JSON value or bytes, extra headers) for one request."""
        ok = lambda **data: (200, {"ok": True, "error": "", **data}, {})  # noqa: E731
        refuse = lambda status, msg: (status, {"ok": False, "error": msg}, {})  # noqa: E731
        try:
            doc = json.loads(body) if body else None
        except ValueError:
            doc = None

        if path == "/api/vigrel/enroll" and method == "POST":
            code = (doc or {}).get("code", "")
            with self.lock:
                known = code in self.enroll_codes
                want_id = self.enroll_codes.get(code)
            if not known:
                return refuse(403, "that connection code isn't valid")
            info = self.add_device(id=want_id, name=(doc or {}).get("name") or "Device")
            return ok(token=info["token"], device={"id": info["id"], "name": info["name"]})

        if path == "/api/vigrel/bundle" and method == "GET":
            data, etag = self.bundle()
            if headers.get("if-none-match") == etag:
                return 304, b"", {"ETag": etag}
            return 200, data, {"ETag": etag, "Content-Type": "application/octet-stream"}

        if path.startswith("/files/") and method == "GET":
            with self.lock:
                data = self.files.get(path[len("/files/"):])
            if data is None:
                return 404, b"not found\n", {}
            return 200, data, {"Content-Type": "application/octet-stream"}

        if not path.startswith("/api/vigrel/"):
            return refuse(404, "no such endpoint")
        d = self.device_for(headers)
        if d is None:
            return refuse(401, "unknown device")

        if path == "/api/vigrel/policy" and method == "GET":
            users = [u for u in query.get("users", "").split(",") if u]
            with self.lock:
                policy = d.policy_doc(self)
                gdoc = d.guardian_doc() if d.guardian is not None else None
                assignments = {u: p for u, p in d.assignments.items() if not users or u in users}
                interval = d.interval
                name, did, settings = d.name, d.id, d.settings
            data = {"settings": settings, "device": {"id": did, "name": name}, "interval": interval,
                    "signed": self.signed(policy, fault, "signed"),
                    "guardian": d.guardian,
                    "guardianSigned": self.signed(gdoc, fault, "guardianSigned") if gdoc else None,
                    "assignments": assignments}
            if "v" in query:
                data["unchanged"] = bool(d.guardian) and query["v"] == d.guardian.get("version")
            return ok(**data)

        if path == "/api/vigrel/heartbeat" and method == "POST":
            with self.lock:
                self.heartbeats.append(doc)
                offset = self.clock_offset_ms
            return ok(serverTime=now_ms() + offset)

        if path == "/api/vigrel/events" and method == "POST":
            events = (doc or {}).get("events") if isinstance(doc, dict) and "events" in doc else [doc]
            with self.lock:
                self.events.extend(events or [])
            return ok()

        if path == "/api/vigrel/usage" and method == "POST":
            with self.lock:
                self.usage.extend((doc or {}).get("minutes") or [])
            return ok()

        if path == "/api/vigrel/appeals" and method == "POST":
            with self.lock:
                self.appeals.append(doc)
            return ok()

        if path == "/api/vigrel/uninstall" and method == "POST":
            code = (doc or {}).get("code", "")
            if code not in d.uninstall_codes:
                return refuse(403, "that uninstall code isn't valid")
            approval = {"type": "uninstall", "issuedAt": now_ms(), "deviceId": d.id}
            return ok(signed=self.signed(approval, fault, "signed"))

        if path == "/api/vigrel/update" and method == "GET":
            with self.lock:
                m = self.updates.get((query.get("platform", ""), query.get("arch", "")))
            if not m or m["version"] == query.get("version"):
                return ok(signed=None)
            return ok(signed=self.signed({"type": "update", "issuedAt": now_ms(), **m}, fault, "signed"))

        if path == "/api/vigrel/hash" and method == "GET":
            with self.lock:
                v = self.hashes.get(query.get("sha256", "").lower())
            return ok(**(v or {"known": False, "verdict": "", "name": "", "source": ""}))

        if path == "/api/vigrel/lookup" and method == "POST":
            prefixes = set((doc or {}).get("p") or [])
            with self.lock:
                entries = self.lookup_entries + self.bundle_entries
                ttl = self.lookup_ttl
            found = []
            for key, cat in entries:
                h = key if isinstance(key, int) else host_hash(key)
                text = f"{h:016x}"
                if text[:8] in prefixes:
                    found.append({"h": text, "c": cat})
            return ok(m=found, ttl=ttl)

        return refuse(404, "no such endpoint")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeLumivale/1"

    def log_message(self, *args):  # quiet
        pass

    def _body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, payload, headers, fault):
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
        else:
            data = json.dumps(payload, separators=(",", ":")).encode()
            headers = {"Content-Type": "application/json", **headers}
        if fault and "body" in fault:
            b = fault["body"]
            data = b.encode() if isinstance(b, str) else json.dumps(b).encode()
        if fault and "huge" in fault:
            n = int(fault["huge"])
            head, tail = b'{"ok":true,"error":"","pad":"', b'"}'
            data = head + b"x" * max(0, n - len(head) - len(tail)) + tail
        date = formatdate(time.time() + self.server.account.clock_offset_ms / 1000, usegmt=True)
        if fault and "date" in fault:
            date = fault["date"]
        if self.command == "HEAD" or status in (204, 304):
            data = b""
        self.send_response_only(status)
        if date:
            self.send_header("Date", date)
        for k, v in {**headers, **((fault or {}).get("headers") or {})}.items():
            self.send_header(k, v)
        if not (fault and fault.get("endless")):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if fault and fault.get("endless"):
            # More than any limit: pieces until the client hangs up.
            piece = b"\0" * 65536
            try:
                while True:
                    self.wfile.write(piece)
            except OSError:
                return
        if not data:
            return
        if fault and "cut" in fault:
            # The connection drops after this many bytes of the body.
            self.wfile.write(data[:int(fault["cut"])])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        trickle = (fault or {}).get("trickle")
        if trickle:
            chunk, pause = int(trickle[0]), float(trickle[1])
            for i in range(0, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                self.wfile.flush()
                time.sleep(pause)
        else:
            self.wfile.write(data)

    def _handle(self):
        account = self.server.account
        # The request target as sent: http.server folds a leading "//",
        # and "//x" is a path here, not an authority.
        parts = self.requestline.split(" ")
        target = parts[1] if len(parts) >= 2 else self.path
        raw_path, _, raw_query = target.partition("?")
        url = urllib.parse.SplitResult("", "", raw_path.partition("#")[0], raw_query, "")
        body = self._body()
        if url.path.startswith("/_control"):
            return self._control(url, body)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        headers = {k.lower(): v for k, v in self.headers.items()}
        record = {"method": self.command, "path": url.path, "rawQuery": url.query, "query": query,
                  "headers": headers, "body": body.decode("utf-8", "replace"), "at": now_ms()}
        try:
            record["json"] = json.loads(body) if body else None
        except ValueError:
            record["json"] = None
        with account.lock:
            account.received.append(record)
        fault = account.take_fault(self.command, url.path)
        if fault and fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault and fault.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        try:
            status, payload, headers = account.answer(self.command, url.path, query, headers, body, fault)
        except Exception as e:  # the fake's own fault: say so instead of hanging up
            import traceback
            traceback.print_exc()
            status, payload, headers = 500, {"ok": False, "error": f"fake account: {type(e).__name__}: {e}"}, {}
        if fault and "status" in fault:
            status = int(fault["status"])
            if "body" not in fault and status >= 300:
                payload = {"ok": False, "error": f"fake failure {status}"}
        self._send(status, payload, headers, fault)

    def _control(self, url, body):
        account = self.server.account
        try:
            if self.command == "GET" and url.path == "/_control/requests":
                q = dict(urllib.parse.parse_qsl(url.query))
                out = {"requests": account.requests(q.get("path"))}
            elif self.command == "GET" and url.path == "/_control/state":
                with account.lock:
                    out = {"events": account.events, "usage": account.usage, "appeals": account.appeals,
                           "heartbeats": account.heartbeats,
                           "devices": [d.info() for d in account.devices.values()]}
            elif self.command == "POST":
                out = account.control(json.loads(body or b"{}"))
            else:
                raise ValueError("use POST /_control")
            self._send(200, {"ok": True, "error": "", **out}, {}, None)
        except Exception as e:  # a test's mistake, answered as such
            self._send(400, {"ok": False, "error": f"{type(e).__name__}: {e}"}, {}, None)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, account, tls=None):
        self.account = account
        self.tls = tls
        super().__init__(addr, Handler)

    def get_request(self):
        sock, addr = super().get_request()
        if self.tls:
            # The handshake runs in the request's thread, so a client that
            # refuses the certificate cannot stall the server.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if self.tls:
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)


class FakeAccount:
    """The service on a thread of this process: a context manager whose
    attributes are the Account's controls (fault, add_device, ...)."""

    def __init__(self, host="127.0.0.1", port=0, tls_cert=None, tls_key=None, token=None, **device):
        self.account = Account(token=token, **device)
        tls = None
        if tls_cert:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.minimum_version = ssl.TLSVersion.TLSv1_2
            tls.load_cert_chain(tls_cert, tls_key)
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        Server.address_family = family
        self.server = Server((host, port), self.account, tls)
        self.host, self.port = host, self.server.server_address[1]
        scheme = "https" if tls else "http"
        shown = f"[{host}]" if ":" in host else host
        self.url = f"{scheme}://{shown}:{self.port}"
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.server.serve_forever, name="fake-account", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __getattr__(self, name):
        return getattr(self.account, name)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description="fake Lumivale account service (tests only)")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls-cert", help="certificate chain (PEM) to serve https with")
    ap.add_argument("--tls-key", help="its private key (PEM)")
    ap.add_argument("--token", help="create a device with this token")
    ap.add_argument("--device-id", default="dev-1")
    ap.add_argument("--device-name", default="Test Device")
    args = ap.parse_args(argv)
    fa = FakeAccount(args.host, args.port, args.tls_cert, args.tls_key, token=args.token,
                     device_id=args.device_id, device_name=args.device_name)
    fa.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())

    def watch_stdin():
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        done.set()

    # A parent that holds our standard input as a pipe stops us by closing
    # it, so a crashed test leaves no server behind.
    import stat
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        threading.Thread(target=watch_stdin, daemon=True).start()
    print(f"PORT {fa.port}", flush=True)
    try:
        done.wait()
    except KeyboardInterrupt:
        pass
    fa.stop()
    sys.stdout.flush()
    os._exit(0)  # daemon threads may still hold a request


if __name__ == "__main__":
    sys.exit(main())
