"""Attacks on the running agent that once took it down, end to end: a hostile
account answer nested 100,000 deep, and slow clients holding the local page.
The built binary answers DNS on loopback with a real DoH upstream (unbound,
test CA, pinned); everything listens on 127.0.0.1 and every loop is bounded."""
import socket
import subprocess
import time

import pytest

from agent_support import HEALTH, Agent, FakeAccount, Upstream, free_port, wait_for

OK = "ok.example"
RECORDS = [f"{OK}. 60 IN A 127.1.0.2"]
DEPTH = 100_000


@pytest.fixture(scope="module")
def upstream(tmp_path_factory):
    u = Upstream(tmp_path_factory.mktemp("doh"), RECORDS).start()
    yield u
    u.stop()


def test_deep_guardian_answer_does_not_stop_dns(upstream):
    with FakeAccount() as fa:
        dev = fa.add_device(id="dev-deep", name="Deep", interval=60, heartbeat=60)
        # The policy answer's unsigned guardian copy: 200 KB of nested arrays.
        body = '{"ok":true,"interval":60,"guardian":' + "[" * DEPTH + "]" * DEPTH + "}"
        fa.fault("/api/vigrel/policy", times=-1, body=body)
        a = Agent(upstream, api_url=fa.url, token=dev["token"], device_id="dev-deep")
        try:
            a.start()
            wait_for(lambda: fa.requests("/api/vigrel/policy"), 10, what="the start-up sync")
            # The agent read the answer and goes on answering.
            for _ in range(10):
                assert a.addresses(OK) == ["127.1.0.2"]
                assert a.proc.poll() is None, a.log()
                time.sleep(0.2)
            assert a.query(HEALTH).answer
            assert "built with the test signing key" in a.log()
        finally:
            rc = a.stop()
            log = a.log()
            a.cleanup()
        assert rc == 0, log


SLOW = 40


def curl_status(addr):
    t0 = time.monotonic()
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "3",
                          f"http://{addr}/api/status"], capture_output=True, text=True, timeout=10)
    return out.stdout, time.monotonic() - t0


def test_slow_clients_do_not_hold_the_local_api(upstream):
    api = f"127.0.0.1:{free_port()}"
    a = Agent(upstream, local_api=api)
    held = []
    try:
        a.start()
        wait_for(lambda: curl_status(api)[0] == "200", 10, what="the local API")
        host, port = api.split(":")
        # Each sends a request line and then one header byte at a time.
        for _ in range(SLOW):
            s = socket.create_connection((host, int(port)), timeout=2)
            s.sendall(f"GET /api/status HTTP/1.1\r\nHost: {api}\r\n".encode())
            held.append(s)
        opened = time.monotonic()
        took = []
        closed = set()
        while time.monotonic() - opened < 7.5:
            for i, s in enumerate(held):
                if i in closed:
                    continue
                try:
                    s.sendall(b"X")
                except OSError:
                    closed.add(i)
            code, t = curl_status(api)
            assert code == "200"
            took.append(t)
            time.sleep(0.3)
        assert max(took) < 1.0, took
        # The whole request has 5 s: by now every slow client was sent away.
        for i, s in enumerate(held):
            if i in closed:
                continue
            s.settimeout(1)
            try:
                data = s.recv(1024)
                while data:
                    data = s.recv(1024)
            except (ConnectionResetError, BrokenPipeError):
                pass
            except socket.timeout:
                pytest.fail("a slow client was still connected after the request deadline")
    finally:
        for s in held:
            s.close()
        a.cleanup()
