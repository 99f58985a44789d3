"""What a new user meets when the agent starts: problems that say what
failed and what to do, a damaged configuration, a second agent, and the
signals a Linux service gets (reload, log rotation, stray signals)."""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests

from agent_support import Agent, free_port, wait_for

RECORDS = ["ok.example. 300 IN A 192.0.2.10"]
TICK = ["-tick-ms", "200"]


def lines_with(text, needle):
    return [ln for ln in text.splitlines() if needle in ln]


def test_taken_port_names_the_address(upstream, account):
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", port))
        a = Agent(upstream, api_url=account.url, listen=f"127.0.0.1:{port}")
        try:
            a.start(wait_ready=False)
            assert a.proc.wait(timeout=10) == 1
            assert a.status()["problem"] == (
                f"Vigrel could not start: another program is using the DNS port ({port}) on 127.0.0.1.")
            assert lines_with(a.log(), "cannot answer DNS on")[0].endswith(
                f"cannot answer DNS on 127.0.0.1:{port}: listen udp 127.0.0.1:{port}: bind: address already in use"
                " (another program is using this address)")
        finally:
            a.cleanup()


def nobody():
    """uid and gid of an unprivileged account, or a reason to skip."""
    if os.geteuid() != 0:
        return None, "needs root to start the agent as another user"
    if not shutil.which("setpriv"):
        return None, "setpriv (util-linux) is missing"
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        return None, "no unprivileged account named nobody"
    return (pw.pw_uid, pw.pw_gid), None


def as_user(a: Agent, ids, upstream):
    """Runs a's command as the unprivileged account, with the test CA where
    that account can read it."""
    uid, gid = ids
    ca = a.dir / "ca.pem"
    shutil.copy(upstream.workdir / "ca.pem", ca)
    args = list(a.args)
    args[args.index("-doh-ca") + 1] = str(ca)
    a.args = ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", *args]
    os.chmod(a.dir, 0o700)
    for p in [a.dir, *a.dir.iterdir()]:
        os.chown(p, uid, gid)


def test_privileged_port_as_an_ordinary_user(upstream, account):
    ids, why = nobody()
    if ids is None:
        pytest.skip(why)
    if int(Path("/proc/sys/net/ipv4/ip_unprivileged_port_start").read_text()) <= 53:
        pytest.skip("this system lets every user bind port 53")
    a = Agent(upstream, api_url=account.url, listen="127.0.0.1:53")
    as_user(a, ids, upstream)
    try:
        a.start(wait_ready=False)
        assert a.proc.wait(timeout=10) == 1
        assert a.status()["problem"] == (
            "Vigrel could not start: permission denied for 127.0.0.1:53. Ports below 1024 need administrator "
            "rights: run it as root, or give -listen a port above 1023.")
        assert lines_with(a.log(), "cannot answer DNS on")[0].endswith(
            "cannot answer DNS on 127.0.0.1:53: listen udp 127.0.0.1:53: bind: permission denied"
            " (ports below 1024 need administrator rights: run as root, or give -listen a port above 1023)")
    finally:
        a.cleanup()


def test_unwritable_configuration_directory_warns_once(upstream, account, tmp_path):
    ids, why = nobody()
    if ids is None:
        pytest.skip(why)
    a = Agent(upstream, api_url=account.url)
    as_user(a, ids, upstream)
    # Readable, not writable, and not the user's: nothing can be kept.
    for p in [a.dir, *a.dir.iterdir()]:
        os.chown(p, 0, 0)
    os.chmod(a.dir, 0o755)
    os.chmod(a.config_path, 0o644)
    os.chmod(a.dir / "ca.pem", 0o644)
    try:
        a.start(wait_ready=False)
        wait_for(lambda: a.proc.poll() is not None or b"filtering DNS on" in (a.dir / "stderr.txt").read_bytes(),
                 20, what="the agent to start")
        assert a.proc.poll() is None
        assert a.query("ok.example").answer
        out = (a.dir / "stderr.txt").read_text()
        warn = lines_with(out, "cannot write to the configuration directory")
        assert len(warn) == 1, out
        assert "Run as root, or give -config a directory you can write to." in warn[0]
        assert not (a.dir / "vigrel.log").exists()
    finally:
        a.cleanup()


def test_unwritable_directory_keeps_the_private_host_key(upstream, account):
    """The key that hashes private hosts cannot be stored; it must still be
    the same at the next start, or the account could not group them."""
    ids, why = nobody()
    if ids is None:
        pytest.skip(why)
    dev = account.add_device(id="dev-ro", interval=60, heartbeat=60, settings={"private": ["adult"]})

    a = Agent(upstream, api_url=account.url, token=dev["token"], device_id="dev-ro",
              extra_args=["-tick-ms", "200", "-period-s", "1"])
    as_user(a, ids, upstream)
    for p in [a.dir, *a.dir.iterdir()]:
        os.chown(p, 0, 0)
        os.chmod(p, 0o755 if p.is_dir() else 0o644)

    def hash_of_one_start():
        before = len(account.events)
        a.start(wait_ready=False)
        try:
            wait_for(lambda: a.proc.poll() is not None or b"filtering DNS on" in (a.dir / "stderr.txt").read_bytes(),
                     20, what="the agent to start")
            assert a.blocked("porn-videos.example")
            sent = wait_for(lambda: [e for e in account.events[before:] if e.get("category") == "adult"], 20,
                            what="the block at the account")
        finally:
            a.stop()
        assert "host" not in sent[0]
        return sent[0]["hostHash"]

    try:
        assert hash_of_one_start() == hash_of_one_start()
    finally:
        a.cleanup()


def test_damaged_configuration_is_one_log_line(upstream, account):
    a = Agent(upstream, api_url=account.url, extra_args=TICK)
    a.config_path.write_text('{"api": ')
    with a:
        assert a.query("ok.example").answer
        time.sleep(0.6)  # a few ticks: the reload does not say it again
        damaged = a.dir / "config.json.damaged"
        lines = lines_with(a.log(), "is damaged")
        assert len(lines) == 1, a.log()
        assert lines[0].endswith(f"; kept it as {damaged} and loaded the defaults")
        assert f"{a.config_path} is damaged (" in lines[0]
        assert damaged.read_text() == '{"api": '


def test_second_agent_cannot_share_the_status_page(upstream, account):
    api = f"127.0.0.1:{free_port()}"
    with Agent(upstream, api_url=account.url, local_api=api, extra_args=TICK) as first:
        page = requests.get(f"http://{api}/api/status", timeout=5)
        assert page.status_code == 200
        # The second one tells itself apart by its settings.
        local = {"localOnly": True, "localSettings": {"adult": True, "gambling": False, "phishing": True,
                                                      "malware": True, "insecure": True, "vpn": True}}
        with Agent(upstream, api_url=account.url, local_api=api, extra_args=TICK, extra_config=local) as second:
            want = f"The status page is not available: another program (another agent?) is using {api}."
            wait_for(lambda: (second.status() or {}).get("problem") == want, 10, what="the second agent's problem")
            assert lines_with(second.log(), f"status service on {api}: listen tcp {api}: bind:")
            # The page is still the first agent's, every time.
            for _ in range(5):
                r = requests.get(f"http://{api}/api/status", timeout=5)
                assert r.json()["settings"]["gambling"] is True
        assert not first.status().get("problem")


def test_signals(upstream, account):
    # Ticks far apart: only the SIGHUP can make the agent read its
    # configuration again within the test.
    a = Agent(upstream, api_url=account.url, extra_args=["-tick-ms", "600000"])
    a.start()
    try:
        log, rotated = a.dir / "vigrel.log", a.dir / "vigrel.log.1"
        log.rename(rotated)
        a.proc.send_signal(signal.SIGHUP)
        wait_for(lambda: log.exists() and "reloading" in log.read_text(), 10, what="the log to be reopened")
        assert "reloading" not in rotated.read_text()
        assert a.query("ok.example").answer

        # SIGHUP re-reads the configuration: an edit of the switches applies.
        cfg = a.config()
        cfg["localOnly"] = True
        cfg["localSettings"] = {"adult": True, "gambling": False, "phishing": True, "malware": True,
                                "insecure": True, "vpn": True}
        a.write_config(cfg)

        for sig in (signal.SIGUSR1, signal.SIGUSR2, signal.SIGPIPE, signal.SIGHUP):
            a.proc.send_signal(sig)
        time.sleep(0.5)
        assert a.proc.poll() is None
        assert a.query("ok.example").answer
        wait_for(lambda: not a.blocked("casino.example"), 10, what="the reloaded settings")
    finally:
        rc = a.stop()
        text = a.log()
        a.cleanup()
    assert rc == 0
    assert lines_with(text, "stopping") and lines_with(text, "stopping")[0].endswith(" stopping")


def test_journal_gets_each_line_once_and_no_file(upstream, account):
    a = Agent(upstream, api_url=account.url)
    # What systemd sets: the device and inode of the process's stderr.
    err = open(a.dir / "stderr.txt", "wb")
    st = os.fstat(err.fileno())
    env = dict(os.environ, JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    a.proc = subprocess.Popen(a.args, stdin=subprocess.DEVNULL, stdout=err, stderr=err, env=env)
    a.stderr = err
    try:
        wait_for(lambda: b"filtering DNS on" in (a.dir / "stderr.txt").read_bytes(), 20, what="the agent")
        out = (a.dir / "stderr.txt").read_text()
        assert len(lines_with(out, "filtering DNS on")) == 1, out
        assert not (a.dir / "vigrel.log").exists()
    finally:
        a.cleanup()


def test_first_start_offline_is_not_an_error(upstream):
    # Nothing listens where the account service should be, as on a machine
    # without a connection.
    a = Agent(upstream, api_url=f"http://127.0.0.1:{free_port()}")
    with a:
        wait_for(lambda: lines_with(a.log(), "no threat bundle yet"), 20, what="the bundle's first try")
        line = lines_with(a.log(), "no threat bundle yet")[0]
        assert line.endswith("; the built-in rules protect meanwhile, next try within the hour"), line
        assert not lines_with(a.log(), "threat bundle:")
        assert a.query("ok.example").answer
