"""connect, removal permission and router mode for real, each in a namespace
of its own (private /etc, tmpfs over /var/lib, /opt and /run, the recording
systemctl stand-in), against the fake account service on loopback."""
import json
import os
import socket
import subprocess
import tempfile
from pathlib import Path

import dns.message
import dns.query
import pytest

from agent_support import HEALTH, binary, wait_for
from fake_account import FakeAccount

SUPPORT = Path(__file__).resolve().parents[1] / "support"
STATE = Path("/run/fake-systemctl")
CONFIG = Path("/var/lib/lumivale-vigrel")
NS = dict(tmpfs=["/var/lib", "/opt", "/run"], binds={SUPPORT / "fake_systemctl": "/usr/bin/systemctl"})


def vigrel(*args, user=None):
    argv = [binary(), *args]
    if user:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    return subprocess.run(argv, capture_output=True, text=True, timeout=120)


def agent_args(*extra):
    STATE.mkdir(parents=True, exist_ok=True)
    (STATE / "lumivale-vigrel.service.args").write_text(json.dumps(
        ["--no-system-dns", "-local-api", "off", *extra]))
    Path("/etc/resolv.conf").write_text("nameserver 127.0.0.1\n")


@pytest.mark.netns(**NS)
def test_connect_and_removal_permission():
    with FakeAccount() as fa:
        fa.control({"op": "enroll_code", "code": "ABC123"})
        r = vigrel("connect", "--api", fa.url, " abc123 ")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("Connected as ")
        assert json.loads(fa.requests("/api/vigrel/enroll")[-1]["body"])["code"] == "ABC123"
        r = vigrel("connect", "ABC123", "--api", fa.url)
        assert (r.returncode, r.stderr) == (1, "Error: usage: lumivale-vigrel connect CODE\n")
        # Another configuration directory needs no rights.
        other = Path(tempfile.mkdtemp(dir="/run"))
        os.chown(other, 65534, 65534)
        r = vigrel("connect", "-config", str(other), "--api", fa.url, "123456", user=65534)
        assert r.returncode == 0, r.stderr
        assert json.loads((other / "config.json").read_text())["token"]

        cfg = json.loads((CONFIG / "config.json").read_text())
        fa.update_device(cfg["token"], uninstallCodes=["GOOD-1"])
        # Connected, no code: refused with the device named, nothing counted.
        r = vigrel("uninstall")
        assert r.returncode == 1
        assert "get an uninstall code from Protection \u2192 " in r.stderr
        assert not (CONFIG / "lockout.json").exists()
        # A wrong code is counted and queued for the account.
        r = vigrel("uninstall", "--code", "WRONG-2")
        assert r.stderr == "Error: the uninstall code is wrong\n"
        assert json.loads((CONFIG / "lockout.json").read_text())["fails"] == 1
        spooled = [json.loads(l) for l in (CONFIG / "spool.jsonl").read_text().splitlines()]
        assert [(s["category"], s["host"]) for s in spooled] == [("tamper", "uninstall")]
        # status tells an unprivileged user what to do.
        os.chmod(CONFIG, 0o700)
        r = vigrel("status", user=65534)
        assert r.stderr == "Error: run this as root (for example with sudo)\n"
        r = vigrel("uninstall", "--code", "GOOD-1")
        assert r.returncode == 0, r.stderr
        assert not CONFIG.exists()
        assert any(json.loads(q["body"]).get("category") == "removal" or "removal" in q["body"]
                   for q in fa.requests("/api/vigrel/events"))


@pytest.mark.netns(addrs=["192.168.77.2/24"], **NS)
def test_router_install_answers_on_the_lan_address_beside_resolveds_stub():
    subprocess.run(["ip", "route", "add", "default", "dev", "lo"], check=True)
    stub = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stub.bind(("127.0.0.53", 53))  # where systemd-resolved would sit
    try:
        agent_args()
        r = vigrel("install", "--router")
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.startswith("Lumivale Vigrel is installed and answering DNS for this network.\n"
                                   "Set your router's DHCP DNS server to this device's address")
        assert "status icon" not in r.stdout + r.stderr
        q = dns.message.make_query(HEALTH, "A")
        a = dns.query.udp(q, "192.168.77.2", port=53, timeout=2)
        assert [rr.to_text() for rrset in a.answer for rr in rrset] == ["127.0.0.1"]
        st = vigrel("status").stdout
        assert "  Mode:      router (answering DNS for the local network)\n" in st
        assert "  Status:    Protected\n" in st
    finally:
        stub.close()
        vigrel("uninstall")


@pytest.mark.netns(**NS)
def test_local_only_install_turns_every_protection_on():
    agent_args()
    r = vigrel("install", "--local-only")
    assert r.returncode == 0, r.stdout + r.stderr
    s = json.loads((CONFIG / "config.json").read_text())["localSettings"]
    assert all(s[k] for k in ("adult", "gambling", "phishing", "malware", "insecure", "vpn"))
    st = vigrel("status").stdout
    assert "  Account:   local-only \u2014 Vigrel never contacts Lumivale servers\n" in st
    r = vigrel("history", user=65534)
    assert r.returncode == 1 and "Vigrel's status service isn't answering (" in r.stderr
    vigrel("uninstall")


@pytest.mark.netns(**NS)
def test_a_running_connected_agent_behind_status_history_and_removal():
    with FakeAccount() as fa:
        assert vigrel("connect", "--api", fa.url, "123456").returncode == 0
        cfg = json.loads((CONFIG / "config.json").read_text())
        token, name = cfg["token"], cfg["deviceName"]
        fa.update_device(token, settings={"private": ["adult"]}, uninstallCodes=["GOOD-1"],
                         guardian={"version": "g1", "poll": 5})
        agent_args("-tick-ms", "200", "-period-s", "5", "-local-api", "127.0.0.1:47110")
        r = vigrel("install")
        assert r.returncode == 0, r.stdout + r.stderr
        private = "  Private:   adult (sent to the account without the site's name)\n"
        wait_for(lambda: private in vigrel("status").stdout, 20, what="the agent's first sync")

        q = dns.message.make_query("porn-videos.example", "A")
        a = dns.query.udp(q, "127.0.0.1", port=53, timeout=2)
        assert [rr.to_text() for rrset in a.answer for rr in rrset] == ["0.0.0.0"]

        def sent_as():
            try:
                return [json.loads(l)["sentAs"] for l in (CONFIG / "blocked.jsonl").read_text().splitlines()]
            except OSError:
                return []
        hashed = wait_for(lambda: [s for s in sent_as() if s.startswith("hashed:")], 20,
                          what="the private block sent to the account")[0]

        # A wrong code reaches the account as a tamper event through the agent.
        r = vigrel("uninstall", "--code", "WRONG-2")
        assert r.stderr == "Error: the uninstall code is wrong\n"

        def tampers():
            return [e for q in fa.requests("/api/vigrel/events") for e in (q["json"] or {}).get("events") or []
                    if e.get("category") == "tamper" and e.get("host") == "uninstall"]
        wait_for(tampers, 20, what="the tamper event at the account")

        fa.update_device(token, guardian={"version": "g2", "poll": 5,
                                          "pause": {"mode": "bedtime", "reason": "Sleep time.", "until": None}})
        st = wait_for(lambda: (s := vigrel("status").stdout) and "  Guardian:  " in s and s, 20,
                      what="the guardian's pause in status")
        assert "  Status:    Protected\n" in st
        assert f"  Account:   connected as \"{name}\" ({fa.url})\n" in st
        assert "  Guardian:  Bedtime by your guardian: Sleep time.\n" in st
        assert f"porn-videos.example{' ' * 21} account sees a private entry ({hashed[7:15]}\u2026)\n" in st

        # history needs no rights: it asks the running agent.
        r = vigrel("history", user=65534)
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith(f"Connected as \"{name}\". For each block, this shows exactly what the "
                                   "account received.\n\n")
        assert f"porn-videos.example{' ' * 17} adult     account sees a private entry ({hashed[7:15]}\u2026)\n" \
            in r.stdout
        assert r.stdout.endswith("See it on a page, appeal a block or report a problem: http://127.0.0.1:47110/\n")

        r = vigrel("uninstall", "--code", "GOOD-1")
        assert r.returncode == 0, r.stderr
