"""The browser guards for real, in a namespace of their own: /etc under an
overlay, tmpfs over /var/lib, /opt, /home and /run, the recording systemctl
stand-in for uninstall. The agent runs with its guards on short ticks; the
browsers are Debian's chromium and firefox-esr, plus made-up copies."""
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

from agent_support import binary, free_port, wait_for

SUPPORT = Path(__file__).resolve().parents[1] / "support"
CONFIG = Path("/var/lib/lumivale-vigrel")
HOME = Path("/home/anna")
POLICY_DIRS = ["/etc/firefox", "/etc/chromium", "/etc/opt", "/etc/brave"]

pytestmark = pytest.mark.netns(tmpfs=["/var/lib", "/opt", "/home", "/run"],
                               binds={SUPPORT / "fake_systemctl": "/usr/bin/systemctl"})

VPN_IDS = json.dumps(sorted([
    "gkojfkhlekighikafcpjkiklfbnlmeio", "omghfjlpggmjjaagoclmmobgdodcjboh", "padekgcemlokbadohgkifijomclgjgif",
    "eppiocemhmnlbhjplcgkofciiegomcon", "bihmplhobchoageeokmgbdihknkjbknd", "nlbejmccbhkncgokjcmghpfloaajcffj",
    "fdcgdnkidjaadafnichfpabhfomcebme", "hnmpcagpplmpfojmgmnngilcnanddlhb", "gjknjjomckknofjidppipffbpoekiipm",
    "oofgbpoabipfcfjapgnbbjjaenockbdp"]))
TAIL = " instead of being installed. Portable browsers can carry their own settings around Vigrel."


def tree(paths):
    out = {}
    for root in paths:
        if not os.path.lexists(root):
            continue
        out[root] = oct(os.lstat(root).st_mode)
        for dirpath, dirnames, filenames in os.walk(root):
            for n in dirnames + filenames:
                p = Path(dirpath, n)
                st = os.lstat(p)
                out[str(p)] = oct(st.st_mode) + (":" + hashlib.sha256(p.read_bytes()).hexdigest() if p.is_file() else "")
    return out


def need_browsers():
    for exe in ("/usr/lib/chromium/chromium", "/usr/bin/chromedriver", "/usr/lib/firefox-esr/firefox-esr"):
        if not os.path.exists(exe):
            pytest.skip(f"{exe} is missing (scripts/install-deps.sh test installs it)")
    try:
        import selenium  # noqa: F401
    except ImportError:
        pytest.skip("python3-selenium is missing (scripts/install-deps.sh test installs it)")


def put(path, data, uid=None):
    p = Path(path)
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data if isinstance(data, bytes) else data.encode())
    if uid is not None:
        for q in [p, *p.parents]:
            if q == HOME.parent:
                break
            os.chown(q, uid, uid)
    return p


def start_portable(path):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy("/usr/bin/sleep", path)
    return subprocess.Popen([path, "120"])


POLICY_TEXT = """
function walk(n, out) {
  if (n.shadowRoot) walk(n.shadowRoot, out);
  for (const c of n.childNodes) {
    if (c.nodeType === 3) { const t = c.textContent.trim(); if (t) out.push(t); }
    else walk(c, out);
  }
  return out;
}
return walk(document.documentElement, []);
"""


def chromium_policies(user_data):
    """chrome://policy as Debian's chromium shows it: name -> (value, status)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--no-sandbox", "--disable-dev-shm-usage",
                "--disable-background-networking", "--no-first-run", f"--user-data-dir={user_data}",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        opts.add_argument(arg)
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        drv.get("chrome://policy")
        rows = {}

        def read():
            words = drv.execute_script(POLICY_TEXT)
            # A set policy's row: name, value, source, scope, level, status.
            for i, w in enumerate(words[:-5]):
                if words[i + 2] == "Platform" and words[i + 3] == "Machine":
                    rows.setdefault(w, (words[i + 1], words[i + 5]))
            return "DnsOverHttpsMode" in rows
        wait_for(read, 20, what="chrome://policy")
        return rows
    finally:
        drv.quit()


def firefox_reaches_recorder(wait):
    """Headless firefox-esr whose profile names a dead manual proxy, with
    http_proxy naming a loopback proxy that records requests: whether the
    recorder sees the page, that is whether Firefox uses the system's proxy."""
    seen = []
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    srv.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                c, _ = srv.accept()
            except OSError:
                continue
            with c:
                c.settimeout(2)
                try:
                    seen.append(c.recv(4096).split(b"\r\n")[0].decode(errors="replace"))
                    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok")
                except OSError:
                    pass
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    dead = free_port()
    with tempfile.TemporaryDirectory() as prof, tempfile.TemporaryDirectory() as home:
        Path(prof, "user.js").write_text(
            'user_pref("network.proxy.type", 1);\n'
            'user_pref("network.proxy.http", "127.0.0.1");\n'
            f'user_pref("network.proxy.http_port", {dead});\n'
            'user_pref("browser.shell.checkDefaultBrowser", false);\n')
        env = {**os.environ, "http_proxy": f"http://127.0.0.1:{srv.getsockname()[1]}", "HOME": home,
               "MOZ_HEADLESS": "1"}
        ff = subprocess.Popen(["/usr/lib/firefox-esr/firefox-esr", "--headless", "--no-remote", "--profile", prof,
                               "http://probe.example/"], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
        try:
            end = time.monotonic() + wait
            while time.monotonic() < end and not any("probe.example" in r for r in seen):
                time.sleep(0.2)
        finally:
            ff.kill()
            ff.wait()
            stop.set()
            t.join()
            srv.close()
    return any(r.startswith("GET http://probe.example/") for r in seen)


def history():
    try:
        return [json.loads(l) for l in (CONFIG / "blocked.jsonl").read_text().splitlines()]
    except OSError:
        return []


def findings(category):
    return sorted((h["host"], h["reason"]) for h in history() if h.get("category") == category)


def test_policies_findings_and_exact_removal():
    need_browsers()
    # A person's account and home, with extensions in two browsers.
    with open("/etc/passwd", "a") as f:
        f.write("anna:x:1000:1000::/home/anna:/bin/sh\n")
    ext = HOME / ".config/google-chrome/Default/Extensions" / ("k" * 32) / "1.0_0"
    put(ext / "manifest.json", '{"name":"__MSG_appName__","version":"1.0","default_locale":"de"}', 1000)
    put(ext / "_locales/en/messages.json", '{"APPNAME":{"message":"Free VPN"}}', 1000)
    put(HOME / ".mozilla/firefox/p.default/extensions.json", json.dumps({"addons": [
        {"id": "switch@x", "type": "extension", "location": "app-profile", "defaultLocale": {"name": "Switcher"},
         "userPermissions": {"permissions": ["proxy"], "origins": []}},
        {"id": "sys@x", "type": "extension", "location": "app-system-defaults",
         "defaultLocale": {"name": "Free VPN"}, "userPermissions": None}]}), 1000)
    # What an administrator had before: Firefox policies (BOM, CRLF) and a
    # file of ours from somewhere else.
    prior_ff = b'\xef\xbb\xbf{\r\n  "policies": {\r\n    "DisableTelemetry": true\r\n  }\r\n}\r\n'
    put("/etc/firefox/policies/policies.json", prior_ff)
    put("/etc/chromium/policies/managed/zz-lumivale-vigrel.json", '{"ShowHomeButton": true}\n')
    os.chmod("/etc/chromium/policies/managed/zz-lumivale-vigrel.json", 0o640)
    # Another file of the managed folder that disagrees: ours sorts last and wins.
    put("/etc/chromium/policies/managed/other.json", '{"DnsOverHttpsMode": "secure"}\n')
    # A browser the agent cannot manage.
    put("/opt/yandex/browser/yandex_browser", "")
    before = tree(POLICY_DIRS)

    # Portable copies: a download, a Tor Browser folder, a RAM disk.
    os.makedirs("/opt/y")
    subprocess.run(["mount", "-t", "tmpfs", "vigrel-ram", "/opt/y"], check=True)
    copies = [start_portable(HOME / "Downloads/x/chromium"),
              start_portable(HOME / "tor-browser/Browser/TorBrowser/Tor/tor"),
              # Another name than the first: two findings for one browser
              # within a minute are one record.
              start_portable("/opt/y/brave")]

    port = free_port()
    agent = subprocess.Popen([binary(), "run", "-config", str(CONFIG), "-listen", f"127.0.0.1:{port}",
                              "-local-api", "off", "-tick-ms", "200",
                              "-doh", "https://doh.test:9/dns-query@127.0.0.1", "-doh-no-pin"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: len(findings("bypass")) >= 4 and len(findings("malware")) >= 2 or agent.poll() is not None,
                 60, what="the browser findings")
        assert agent.poll() is None, agent.stdout.read().decode(errors="replace")
        assert findings("bypass") == sorted([
            ("browser:brave", "A copy of Brave was started from /opt/y" + TAIL),
            ("browser:chromium", "A copy of Chromium was started from /home/anna/Downloads/x" + TAIL),
            ("browser:tor-browser", "A copy of Tor Browser was started from /home/anna/tor-browser/Browser/TorBrowser/Tor" + TAIL),
            ("browser:yandex", "Yandex is installed and can't be managed by Vigrel, so it may use its own encrypted DNS."),
        ])
        assert findings("malware") == sorted([
            ("extension:" + "k" * 32, 'Chrome extension "Free VPN": Looks like a VPN or proxy extension, which can '
                                      "route traffic around Lumivale Vigrel."),
            ("extension:switch@x", 'Firefox extension "Switcher": Uses the browser\'s proxy API, which can route '
                                   "traffic around Lumivale Vigrel."),
        ])
        chromium = json.loads(Path("/etc/chromium/policies/managed/zz-lumivale-vigrel.json").read_text())
        assert chromium["DnsOverHttpsMode"] == "off" and chromium["BuiltInDnsClientEnabled"] is False
        assert chromium["ProxySettings"] == {"ProxyMode": "system"}
        assert chromium["ForceYouTubeRestrict"] == 2 and chromium["ForceGoogleSafeSearch"] is True
        ff = json.loads(Path("/etc/firefox/policies/policies.json").read_text())
        assert ff["policies"]["DisableTelemetry"] is True
        assert ff["policies"]["DNSOverHTTPS"] == {"Enabled": False, "Locked": True}
        assert oct(os.stat("/etc/firefox/policies/policies.json").st_mode & 0o777) == "0o644"
        shown = chromium_policies("/run/chromium-profile")
        assert shown["DnsOverHttpsMode"] == ("off", "Warning, Conflict"), shown.get("DnsOverHttpsMode")
        assert shown["BuiltInDnsClientEnabled"] == ("false", "OK")
        assert shown["ForceGoogleSafeSearch"] == ("true", "OK")
        assert shown["ForceYouTubeRestrict"] == ("2", "OK")
        assert shown["ProxySettings"][1] == "OK" and '"system"' in shown["ProxySettings"][0]
        # The page cuts long values short; the file holds all of them.
        assert shown["ExtensionInstallBlocklist"][1] == "OK"
        assert shown["ExtensionInstallBlocklist"][0].startswith(VPN_IDS[:60].replace(" ", ""))
        assert sorted(set(chromium["ExtensionInstallBlocklist"])) == json.loads(VPN_IDS)
        assert all("Error" not in status for _, status in shown.values()), shown
        assert firefox_reaches_recorder(30)
        manifest = (CONFIG / "browser-policies.json").read_text()
        assert oct(os.stat(CONFIG / "browser-policies.json").st_mode & 0o777) == "0o600"
        assert not manifest.endswith("\n")
    finally:
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        for c in copies:
            c.kill()
            c.wait()
        subprocess.run(["umount", "/opt/y"])

    r = subprocess.run([binary(), "uninstall"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "browsers' settings" not in r.stderr
    assert tree(POLICY_DIRS) == before
    assert Path("/etc/firefox/policies/policies.json").read_bytes() == prior_ff
    assert not CONFIG.exists()
    # The profile's own (dead) proxy is back in force.
    assert not firefox_reaches_recorder(8)
