"""The test fixtures themselves: the namespace really is loopback-only with
its own /etc, /var/lib and /opt, and a container boots a working systemd."""
import os
import subprocess
from pathlib import Path

import pytest

from netns import inside
from systemd_container import Container, available


@pytest.mark.netns(addrs=["192.168.50.2/24", "fd00:50::2/64"], tmpfs=["/var/lib", "/opt"])
def test_namespace_is_isolated_with_private_etc_and_tmpfs():
    assert inside()
    links = subprocess.run(["ip", "-o", "addr", "show"], capture_output=True, text=True, check=True).stdout
    assert "192.168.50.2/24" in links and "fd00:50::2/64" in links
    assert all(l.split()[1] == "lo" for l in links.splitlines())
    # Renames into place work in /etc (the code under test writes that way).
    Path("/etc/vigrel-fixture.tmp").write_text("x")
    os.rename("/etc/vigrel-fixture.tmp", "/etc/vigrel-fixture")
    assert os.listdir("/var/lib") == [] and os.listdir("/opt") == []


@pytest.mark.skipif(available() != "", reason=available() or "ok")
def test_container_boots_systemd_and_runs_units():
    with Container() as c:
        assert c.sh("systemctl is-system-running || true").strip() in ("running", "degraded")
        c.write("/etc/systemd/system/probe.service", "[Service]\nExecStart=/bin/sleep 600\n")
        c.sh("systemctl daemon-reload && systemctl start probe")
        assert c.prop("probe.service", "ActiveState") == "active"
        assert c.hostpids("probe.service")
        assert "ordering cycle" not in c.console_log()
