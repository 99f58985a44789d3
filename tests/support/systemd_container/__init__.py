"""A real systemd for end-to-end tests: each Container is a Debian root
booted by systemd-nspawn over a throwaway overlay (sdct.sh beside this file
does the work). The image is built once per machine (`sdct.sh image`, run by
scripts/test.sh; the first test that needs it builds it too) and kept outside
the checkout. At most three containers run at once, across every test
process on the machine.

    from systemd_container import Container, available
    with Container(binds_ro={build_dir: "/mnt/build"}) as c:
        c.sh("systemctl is-system-running")
        c.write("/etc/systemd/system/x.service", text)
        c.prop("x.service", "ActiveState")
"""
import fcntl
import os
import shlex
import subprocess
import time
import uuid
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "sdct.sh"
MAX_RUNNING = 3


def base_dir() -> Path:
    if os.environ.get("SDCT_BASE"):
        return Path(os.environ["SDCT_BASE"])
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(cache) / "lumivale-vigrel" / "sdct"


def available() -> str:
    """Empty when containers can run here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("systemd-nspawn", "nsenter", "unshare", "debootstrap"):
        if not any(Path(d, tool).exists() for d in ("/usr/bin", "/usr/sbin", "/bin", "/sbin")):
            return f"needs {tool} (scripts/install-deps.sh test)"
    if not Path("/sys/fs/cgroup").is_dir():
        return "needs cgroups"
    return ""


def ensure_image(timeout=900):
    """Builds the image unless it is up to date (quick then)."""
    r = subprocess.run([str(SCRIPT), "image"], capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"container image: {r.stdout}{r.stderr}")


class _Slot:
    """One of MAX_RUNNING lock files; held while a container runs."""

    def __init__(self, timeout=300):
        d = base_dir() / "slots"
        d.mkdir(parents=True, exist_ok=True)
        end = time.monotonic() + timeout
        while True:
            for i in range(MAX_RUNNING):
                f = open(d / f"{i}.lock", "w")
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    self.file = f
                    return
                except BlockingIOError:
                    f.close()
            if time.monotonic() > end:
                raise TimeoutError("no free container slot")
            time.sleep(0.2)

    def release(self):
        self.file.close()


class Container:
    def __init__(self, binds_ro=None, extra_args=()):
        self.name = "vt-" + uuid.uuid4().hex[:10]
        self.args = [f"--bind-ro={h}:{c}" for h, c in (binds_ro or {}).items()] + list(extra_args)
        self.slot = None

    # -- lifecycle -------------------------------------------------------
    def start(self):
        ensure_image()
        self.slot = _Slot()
        r = subprocess.run([str(SCRIPT), "start", self.name, *self.args], capture_output=True, text=True,
                           timeout=90)
        if r.returncode != 0:
            self.slot.release()
            self.slot = None
            raise RuntimeError(f"container start: {r.stdout}{r.stderr}")
        return self

    def stop(self):
        if self.slot is None:
            return
        try:
            subprocess.run([str(SCRIPT), "stop", self.name], capture_output=True, text=True, timeout=90)
        finally:
            self.slot.release()
            self.slot = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- inside ----------------------------------------------------------
    def exec(self, *argv, input=None, timeout=60, check=False):
        r = subprocess.run([str(SCRIPT), "exec", self.name, *argv], input=input, capture_output=True,
                           text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} exited {r.returncode}:\n{r.stdout}{r.stderr}")
        return r

    def sh(self, script, timeout=60, check=True):
        """Runs a shell script inside; its standard output (check: a failure raises)."""
        return self.exec("/bin/sh", "-c", script, timeout=timeout, check=check).stdout

    def write(self, path, text, mode="644"):
        self.exec("/bin/sh", "-c", f'mkdir -p "$(dirname {shlex.quote(path)})" && cat > {shlex.quote(path)} '
                  f"&& chmod {mode} {shlex.quote(path)}", input=text, check=True)

    def read(self, path):
        r = self.exec("/bin/cat", path)
        return r.stdout if r.returncode == 0 else None

    def prop(self, unit, prop):
        return self.sh(f"systemctl show -p {prop} --value {shlex.quote(unit)}").strip()

    def hostpids(self, unit):
        r = subprocess.run([str(SCRIPT), "hostpids", self.name, unit], capture_output=True, text=True, timeout=30)
        return [int(p) for p in r.stdout.split()] if r.returncode == 0 else []

    def wait_for(self, pred, timeout=15, step=0.1, what="condition"):
        end = time.monotonic() + timeout
        while True:
            v = pred()
            if v:
                return v
            if time.monotonic() > end:
                raise AssertionError(f"container {self.name}: timed out waiting for {what}")
            time.sleep(step)

    def console_log(self):
        for p in (base_dir() / "state" / self.name / "console.log", base_dir() / "logs" / f"{self.name}.console.log"):
            if p.exists():
                return p.read_text(errors="replace")
        return ""
