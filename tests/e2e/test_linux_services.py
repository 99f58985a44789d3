"""install, status, a killed agent brought back by systemd, and uninstall,
under a real systemd in a container, with the units exactly as shipped."""
import os
import time
from pathlib import Path

import pytest

from systemd_container import Container, available

BUILD = Path(os.environ.get("VIGREL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "dev"))
BIN = "/mnt/build/lumivale-vigrel"
UNIT = "lumivale-vigrel.service"

pytestmark = pytest.mark.skipif(available() != "" or not (BUILD / "vigrel-system-dns").exists(),
                                reason=available() or "needs vigrel-system-dns")

# What must be as it was after uninstall (the journal and systemd's own
# state under /var/lib change by themselves).
SNAPSHOT = ("cd / && find etc opt var/lib/lumivale-vigrel -xdev 2>/dev/null | sort | "
            "while read -r p; do if [ -L \"$p\" ]; then echo \"$p -> $(readlink \"$p\")\"; "
            "elif [ -f \"$p\" ]; then echo \"$p $(md5sum < \"$p\")\"; else echo \"$p/\"; fi; done")


def test_install_status_restart_uninstall():
    with Container(binds_ro={BUILD: "/mnt/build"}) as c:
        before = c.sh(SNAPSHOT)
        # systemd-resolved forwards to the agent once it answers, so install
        # sees system DNS in place at once.
        c.exec("/mnt/build/vigrel-system-dns", "apply", "/tmp/record", check=True)

        r = c.exec(BIN, "install", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.startswith("Lumivale Vigrel is installed and protecting this device.\n"), r.stdout
        assert "Note:" not in r.stdout
        assert c.sh(f"systemctl is-enabled {UNIT}").strip() == "enabled"
        assert c.prop(UNIT, "ActiveState") == "active"
        c.sh(f"systemd-analyze verify /etc/systemd/system/{UNIT}")

        # install waits for answers only; the agent writes status.json once its
        # first sync and heartbeat are done, a moment later.
        c.wait_for(lambda: "  Running:   since " in c.exec(BIN, "status").stdout, timeout=20,
                   what="the agent's status file")
        st = c.exec(BIN, "status").stdout
        assert "  Status:    Protected\n" in st, st
        assert "  Service:   active (systemd service)\n" in st

        # Hardened: a manual stop is refused; a crash is not the end of it.
        assert c.exec("systemctl", "stop", UNIT).returncode != 0
        assert c.prop(UNIT, "ActiveState") == "active"
        pid = c.prop(UNIT, "MainPID")
        for hp in c.hostpids(UNIT):
            os.kill(hp, 9)
        c.wait_for(lambda: c.prop(UNIT, "MainPID") not in ("0", pid) and c.prop(UNIT, "ActiveState") == "active",
                   timeout=15, what="systemd restarting the agent")
        assert c.prop(UNIT, "NRestarts") == "1"
        c.wait_for(lambda: "  Status:    Protected\n" in c.exec(BIN, "status").stdout, timeout=10,
                   what="the restarted agent answering")

        r = c.exec(BIN, "uninstall", timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        assert r.stdout.endswith("Lumivale Vigrel has been removed and your DNS settings restored.\n")
        assert c.prop(UNIT, "LoadState") == "not-found"
        assert c.sh(SNAPSHOT) == before
        st = c.exec(BIN, "status").stdout
        assert "  Status:    NOT protected \u2014 Vigrel isn't answering DNS (is the service running?)\n" in st
        assert "  Service:   not installed\n" in st
