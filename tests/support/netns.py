"""A network and mount namespace of the test's own, for tests that change
system state: loopback only (up, with any test addresses on `lo` - this
kernel has no dummy interface), /etc under a throwaway overlay, and tmpfs
over the folders a test asks for (/var/lib, /opt, /home). Nothing done
inside reaches the machine, and a namespace that shows any interface or
route besides loopback is refused before anything is set up.

From pytest (tests/e2e/conftest.py loads the hooks): mark a test and it
runs again, alone, in a fresh namespace; its fixtures are made in there.

    @pytest.mark.netns(addrs=["192.168.50.2/24"], tmpfs=["/var/lib", "/opt"],
                       binds={fake_systemctl: "/usr/bin/systemctl"})
    def test_install(): ...

From a shell:

    python3 tests/support/netns.py --addr 192.168.50.2/24 --tmpfs /var/lib -- CMD...
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

ENV = "VIGREL_IN_NETNS"


def why_not() -> str:
    """Empty when namespaces can be made here, else the reason."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("unshare", "ip", "mount"):
        if not shutil.which(tool):
            return f"needs {tool}"
    return ""


def inside() -> bool:
    return bool(os.environ.get(ENV))


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check).stdout


def refuse_unless_isolated():
    """Raises unless loopback is the only interface and no route leads off it."""
    links = [l.split(":")[1].strip().split("@")[0] for l in _ip("-o", "link", "show").splitlines() if l.strip()]
    if links != ["lo"]:
        raise RuntimeError(f"not an isolated network namespace: interfaces {links}")
    for fam in ("-4", "-6"):
        for route in _ip(fam, "-o", "route", "show", "table", "all").splitlines():
            if route.strip() and " dev lo" not in f" {route} ":
                raise RuntimeError(f"not an isolated network namespace: route {route.strip()!r}")


def setup(addrs=(), etc=True, tmpfs=(), binds=None, scratch=None):
    """Inside a fresh namespace: loopback, addresses, mounts. scratch is an
    empty directory that holds the overlay's layers (on a tmpfs)."""
    refuse_unless_isolated()
    _ip("link", "set", "lo", "up")
    for a in addrs:
        _ip("-6" if ":" in a else "-4", "addr", "add", a, "dev", "lo")
    refuse_unless_isolated()
    # Mounts made here stay in this namespace (unshare makes them private).
    if etc:
        scratch = scratch or tempfile.mkdtemp(prefix="vigrel-netns-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "vigrel-netns", scratch], check=True)
        os.makedirs(f"{scratch}/upper")
        os.makedirs(f"{scratch}/work")
        # An overlay, not a bind of one file: the code under test renames
        # files into place, which a single-file mount refuses.
        subprocess.run(["mount", "-t", "overlay", "vigrel-etc", "-o",
                        f"lowerdir=/etc,upperdir={scratch}/upper,workdir={scratch}/work", "/etc"], check=True)
    for d in tmpfs:
        os.makedirs(d, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "vigrel-netns", d], check=True)
    for src, dst in (binds or {}).items():
        subprocess.run(["mount", "--bind", str(src), str(dst)], check=True)


def command(argv, addrs=(), etc=True, tmpfs=(), binds=None):
    """The command line that runs argv in a fresh namespace set up as asked."""
    spec = json.dumps({"addrs": list(addrs), "etc": etc, "tmpfs": list(tmpfs),
                       "binds": {str(k): str(v) for k, v in (binds or {}).items()}})
    return ["unshare", "--net", "--mount", "--propagation", "private", "--",
            sys.executable, os.path.abspath(__file__), "--spec", spec, "--", *argv]


# ---------------------------------------------------------------------------
# pytest: a marked test runs again inside.

def pytest_configure(config):
    config.addinivalue_line("markers", "netns(addrs, etc, tmpfs, binds, timeout): run in a namespace of its own")


def _run_inside(item, marker):
    import pytest
    reason = why_not()
    if reason:
        pytest.skip(reason)
    kw = dict(marker.kwargs)
    timeout = kw.pop("timeout", 300)
    argv = [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", item.nodeid]
    r = subprocess.run(command(argv, **kw), cwd=str(item.config.rootpath), capture_output=True, text=True,
                       timeout=timeout, env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})
    out = r.stdout + r.stderr
    if r.returncode != 0:
        pytest.fail(f"in its namespace:\n{out[-12000:]}", pytrace=False)
    if " skipped" in out and " passed" not in out:
        pytest.skip(next((l for l in out.splitlines() if l.startswith("SKIPPED")), "skipped inside"))


def pytest_collection_modifyitems(config, items):
    if inside():
        return
    for item in items:
        m = item.get_closest_marker("netns")
        if m is None:
            continue
        # Nothing of the test is made out here: its fixtures belong inside.
        item.setup = lambda: None
        item.runtest = (lambda it, mk: lambda: _run_inside(it, mk))(item, m)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--spec", help=argparse.SUPPRESS)
    ap.add_argument("--addr", action="append", default=[], help="address to put on lo (CIDR)")
    ap.add_argument("--tmpfs", action="append", default=[], help="folder to cover with a tmpfs")
    ap.add_argument("--no-etc", action="store_true", help="leave /etc as it is")
    ap.add_argument("argv", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    argv = a.argv[1:] if a.argv[:1] == ["--"] else a.argv
    if not argv:
        ap.error("no command")
    if a.spec is None:
        os.execvp("unshare", command(argv, addrs=a.addr, etc=not a.no_etc, tmpfs=a.tmpfs))
    spec = json.loads(a.spec)
    scratch = tempfile.mkdtemp(prefix="vigrel-netns-")
    try:
        setup(spec["addrs"], spec["etc"], spec["tmpfs"], spec["binds"], scratch=scratch)
        env = {**os.environ, ENV: "1"}
        return subprocess.run(argv, env=env).returncode
    finally:
        # The mounts go with the namespace; only the empty folder is left.
        subprocess.run(["umount", "-l", scratch], capture_output=True)
        os.rmdir(scratch) if os.path.isdir(scratch) and not os.listdir(scratch) else None


if __name__ == "__main__":
    sys.exit(main())
