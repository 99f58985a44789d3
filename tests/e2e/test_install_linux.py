"""install and uninstall for real, in a namespace of their own: /etc under an
overlay, tmpfs over /var/lib, /opt and /run, and the recording systemctl
stand-in over /usr/bin/systemctl (it runs the agent the unit names)."""
import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from agent_support import binary

SUPPORT = Path(__file__).resolve().parents[1] / "support"
UNITS = Path("/etc/systemd/system")
STATE = Path("/run/fake-systemctl")

pytestmark = pytest.mark.netns(tmpfs=["/var/lib", "/opt", "/run"],
                               binds={SUPPORT / "fake_systemctl": "/usr/bin/systemctl"})


def tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = Path(dirpath, n)
            if p.is_symlink():
                out[str(p)] = "-> " + os.readlink(p)
            elif p.is_file():
                out[str(p)] = hashlib.sha256(p.read_bytes()).hexdigest()
            else:
                out[str(p)] = "dir"
    return out


def vigrel(*args):
    return subprocess.run([binary(), *args], capture_output=True, text=True, timeout=120)


def test_install_twice_then_uninstall_leaves_nothing():
    # The agent answers on the usual port; the test's own peers stay local.
    STATE.mkdir(parents=True, exist_ok=True)
    (STATE / "lumivale-vigrel.service.args").write_text(json.dumps(
        ["--no-system-dns", "-local-api", "off", "-tick-ms", "200"]))
    # The watchdog stays out of the way: its first pass would come after the test.
    (STATE / "lumivale-vigrel-watchdog.service.args").write_text(json.dumps(["-tick-ms", "600000"]))
    Path("/etc/resolv.conf").write_text("nameserver 127.0.0.1\n")
    before = {d: tree(d) for d in ("/etc", "/var/lib", "/opt")}

    r = vigrel("install")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Lumivale Vigrel is installed and protecting this device.\n" in r.stdout
    assert "Tip: connect to a Lumivale account (or reinstall with --pin)" in r.stdout
    assert "Note:" not in r.stdout
    assert "Warning:" not in r.stderr, r.stderr
    main = UNITS / "lumivale-vigrel.service"
    first = main.read_bytes()
    assert b"ExecStart=/opt/lumivale-vigrel/lumivale-vigrel run\n" in first
    assert (UNITS / "lumivale-vigrel.service.d/lumivale-vigrel-harden.conf").read_text() == \
        "[Unit]\nRefuseManualStop=yes\n"
    v = subprocess.run(["systemd-analyze", "verify", str(main)], capture_output=True, text=True)
    assert v.returncode == 0, v.stderr
    assert Path("/opt/lumivale-vigrel/lumivale-vigrel").read_bytes() == Path(binary()).read_bytes()

    r = vigrel("install", "--pin", "2468")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Tip:" not in r.stdout
    assert main.read_bytes() == first
    assert sorted(p.name for p in UNITS.glob("lumivale-vigrel*.service")) == \
        ["lumivale-vigrel-watchdog.service", "lumivale-vigrel.service"]

    r = vigrel("uninstall")
    assert r.returncode == 1 and "this needs the removal PIN" not in r.stderr
    assert "the removal PIN is wrong" in r.stderr
    r = vigrel("uninstall", "--pin", "2468")
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.endswith("Lumivale Vigrel has been removed and your DNS settings restored.\n")
    calls = [json.loads(l) for l in (STATE / "calls.jsonl").read_text().splitlines()]
    assert ["stop", "lumivale-vigrel.service"] in calls
    assert not (STATE / "lumivale-vigrel.service.pid").exists() or \
        subprocess.run(["systemctl", "is-active", "lumivale-vigrel.service"]).returncode != 0
    assert {d: tree(d) for d in ("/etc", "/var/lib", "/opt")} == before
