"""System DNS taken over and given back under a real systemd: through
systemd-resolved's drop-in where resolv.conf leads to its stub, and by
rewriting a plain resolv.conf otherwise. Lookups by the C library reach the
agent in between, and afterwards everything is as it was."""
import os
from pathlib import Path

import pytest

from systemd_container import Container, available

BUILD = Path(os.environ.get("VIGREL_BUILD_DIR", Path(__file__).resolve().parents[2] / "build" / "dev"))
HEALTH = "lumivale-vigrel-health.internal"
TOOL = "/mnt/build/vigrel-system-dns"

pytestmark = pytest.mark.skipif(available() != "" or not (BUILD / "vigrel-system-dns").exists(),
                                reason=available() or "needs vigrel-system-dns")


def start_agent(c):
    c.sh("systemd-run --unit=agent --service-type=exec /mnt/build/lumivale-vigrel run --no-system-dns "
         "-listen '127.0.0.1:53,[::1]:53' -config /var/lib/vt -local-api off "
         "-doh 'https://doh.test:1/dns-query@127.0.0.1'")
    c.wait_for(lambda: c.exec("python3", "-c", f"import dns.resolver as r; x=r.Resolver(configure=False); "
                                               f"x.nameservers=['127.0.0.1']; x.resolve('{HEALTH}')").returncode == 0,
               what="the agent on 127.0.0.1:53")


def lookup(c, name):
    return c.exec("getent", "ahostsv4", name).stdout.split()[:1]


@pytest.mark.parametrize("mode", ["resolved", "plain"])
def test_takeover_and_exact_restore(mode):
    with Container(binds_ro={BUILD: "/mnt/build"}) as c:
        if mode == "plain":
            c.sh("systemctl stop systemd-resolved && rm /etc/resolv.conf && "
                 "printf '# by hand\\nnameserver 198.18.0.1\\nsearch lan\\n' > /etc/resolv.conf && chmod 640 /etc/resolv.conf")
        before = c.sh("ls -l --time-style=+ /etc/resolv.conf | cut -d' ' -f1,6-; cat /etc/resolv.conf; "
                      "ls -A /etc/systemd")
        routes_before = c.sh("resolvectl default-route | grep '^Link' || true") if mode == "resolved" else ""
        start_agent(c)
        assert c.exec(TOOL, "applied").returncode == 1
        c.exec(TOOL, "apply", "/root/record", check=True)
        c.wait_for(lambda: c.exec(TOOL, "applied").returncode == 0, what="system DNS naming the agent")
        # The C library's lookups now get the agent's answers.
        assert lookup(c, HEALTH) == ["127.0.0.1"]
        assert lookup(c, "pornhub.com") == ["0.0.0.0"]
        if mode == "resolved":
            assert c.read("/etc/systemd/resolved.conf.d/lumivale-vigrel.conf") == "[Resolve]\nDNS=127.0.0.1 ::1\nDomains=~.\n"
            # No link stays a default route beside the agent.
            assert "yes" not in c.sh("resolvectl default-route | grep '^Link'")
        else:
            assert "nameserver 127.0.0.1\nnameserver ::1\nsearch lan\n" in c.read("/etc/resolv.conf")

        c.exec(TOOL, "restore", "/root/record", check=True)
        if mode == "resolved":
            assert routes_before == c.sh("resolvectl default-route | grep '^Link' || true")
        after = c.sh("ls -l --time-style=+ /etc/resolv.conf | cut -d' ' -f1,6-; cat /etc/resolv.conf; "
                     "ls -A /etc/systemd")
        assert after == before
        assert c.exec(TOOL, "applied").returncode == 1
