"""The agent end to end: the built binary answering DNS on loopback, with a
real DoH upstream (unbound, test CA, pinned) and the fake account service.

One long-lived agent ("main") follows the account across two policy syncs;
its ticks (1 s) and its syncs, heartbeats and flushes (5 s) come faster than
a policy may ask for, through the testing options. The other tests run
their own short-lived agents in between."""
import json
import os
import re
import socket
import time
from datetime import datetime
from pathlib import Path

import pytest

from agent_support import Agent, FakeAccount, free_port, now_ms, signed_policy, wait_for

RECORDS = [
    "casino-royal.example. 60 IN A 127.1.0.5",
    "ok.example. 60 IN A 127.1.0.2",
    "porn-videos.example. 60 IN A 127.1.0.6",
]
CASINO = "casino-royal.example"
PORN = "porn-videos.example"
FORGED_REASON = ("Vigrel received protection settings that weren't signed by Lumivale and ignored them. "
                 "Someone may be running a fake server.")
CONFIG_REASON = ("Vigrel's settings file was edited to take this device off its Lumivale account without "
                 "the account's permission. Vigrel refused the change.")

state = {}


@pytest.fixture(scope="module")
def main_account():
    fa = FakeAccount().start()
    yield fa
    fa.stop()


@pytest.fixture(scope="module")
def main(upstream, main_account):
    dev = main_account.add_device(id="dev-main", name="Main PC", interval=60, heartbeat=60,
                                  settings={"private": ["adult"]})
    a = Agent(upstream, api_url=main_account.url, token=dev["token"], device_id="dev-main",
              local_api=f"127.0.0.1:{free_port()}", extra_args=["-tick-ms", "1000", "-period-s", "5"])
    a.token = dev["token"]
    a.start()
    yield a
    rc = a.stop()
    log = a.log()
    a.cleanup()
    assert rc == 0, log


@pytest.fixture
def account():
    fa = FakeAccount().start()
    yield fa
    fa.stop()


def events_for(fa, token):
    out = []
    for r in fa.requests("/api/vigrel/events"):
        if r["headers"].get("authorization") == f"Bearer {token}":
            out.extend((r["json"] or {}).get("events") or [])
    return out


# ---------------------------------------------------------------------------
# The main agent, first part: the start-up sync's policy, and a few blocks.

def test_main_starts_with_the_signed_policy(main, main_account):
    assert main.addresses("ok.example") == ["127.1.0.2"]
    assert main.blocked(CASINO)
    assert main.blocked(PORN)
    assert main.blocked(PORN)  # a repeat within 60 s: one record only
    state["blocked_at"] = time.monotonic()
    st = main.status()
    assert st["listen"] == [main.listen]
    assert "problem" not in st
    # The account allows gambling from now on; the next sync brings it.
    main_account.update_device(main.token, settings={"private": ["adult"], "gambling": False})
    state["allowed_at"] = time.monotonic()


# ---------------------------------------------------------------------------
# Short-lived agents.

@pytest.mark.parametrize("mode", ["forged", "otherdevice"])
def test_foreign_or_forged_policy_changes_nothing(upstream, account, mode):
    dev = account.add_device(id=f"dev-{mode}")
    stored = signed_policy(dev["id"], {"gambling": False})
    account.fault("/api/vigrel/policy", envelope={"mode": mode}, times=-1)
    with Agent(upstream, api_url=account.url, token=dev["token"], device_id=dev["id"], policy=stored) as a:
        # Sent at once, not with the next minute's flush.
        ev = wait_for(lambda: [e for e in events_for(account, dev["token"]) if e.get("host") == "policy"], 5,
                      what="the policy tamper event")
        assert ev[0]["category"] == "tamper"
        assert ev[0]["reason"] == FORGED_REASON
        assert a.addresses(CASINO) == ["127.1.0.5"]  # the stored policy still applies
        assert a.config()["policy"] == stored
        assert a.config()["token"] == dev["token"]
        rc = a.stop()
    assert rc == 0


def test_removed_device_forgets_its_account(upstream, account):
    dev = account.add_device(id="dev-removed")
    account.remove_device(dev["token"])
    stored = signed_policy(dev["id"], {"gambling": False})
    with Agent(upstream, api_url=account.url, token=dev["token"], device_id=dev["id"], policy=stored,
               extra_config={"deviceName": "Old Laptop", "assignments": {"kid": "p1"}}) as a:
        cfg = a.config()
        for key in ("token", "policy", "deviceId", "release", "assignments"):
            assert key not in cfg, key
        assert cfg["deviceName"] == "Old Laptop"
        assert a.blocked(CASINO)  # the built-in defaults
        assert "device removed from its Lumivale account; enforcing defaults" in a.log()


def test_taken_listen_address_is_skipped(upstream, account):
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
        u.bind(("127.0.0.1", port))
        t.bind(("127.0.0.1", port))
        t.listen(1)
        other = free_port()
        taken, free = f"127.0.0.1:{port}", f"127.0.0.1:{other}"
        with Agent(upstream, api_url=account.url, listen=f"{taken},{free}") as a:
            assert a.query("ok.example", port=other).answer
            assert a.status()["listen"] == [free]
            lines = [ln for ln in a.log().splitlines() if "cannot answer DNS on" in ln]
            assert len(lines) == 1 and taken in lines[0], a.log()


def test_no_listener_reports_port_53_problem(upstream, account):
    port = free_port()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", port))
        a = Agent(upstream, api_url=account.url, listen=f"127.0.0.1:{port}")
        try:
            a.start(wait_ready=False)
            rc = a.proc.wait(timeout=10)
            assert rc == 1
            st = a.status()
            assert st["listen"] is None
            assert st["problem"] == f"Vigrel could not start: another program is using the DNS port ({port}) on 127.0.0.1."
            assert "no DNS listener could start" in (a.dir / "stderr.txt").read_text()
        finally:
            a.cleanup()


# ---------------------------------------------------------------------------
# The main agent: an edit that takes it off its account, the status file.

def test_deleted_token_is_put_back_within_one_tick(main, main_account):
    cfg = main.config()
    del cfg["token"]
    main.write_config(cfg)
    t0 = time.monotonic()
    wait_for(lambda: main.config().get("token") == main.token, 11, what="config.json rewritten")
    assert time.monotonic() - t0 <= 11
    ev = wait_for(lambda: [e for e in events_for(main_account, main.token) if e.get("host") == "config"], 5,
                  what="the config tamper event")
    assert ev[0]["category"] == "tamper" and ev[0]["reason"] == CONFIG_REASON


def test_status_file_is_rewritten_every_tick(main):
    def updated():
        st = main.status()
        return st and datetime.fromisoformat(st["updated"])

    first = updated()
    second = wait_for(lambda: (u := updated()) and u != first and u, 12, what="a new status.json")
    third = wait_for(lambda: (u := updated()) and u != second and u, 12, what="another status.json")
    gap = (third - second).total_seconds()
    assert 0.5 <= gap <= 3, gap
    st = main.status()
    assert st["served"] >= 4 and st["pid"] == main.proc.pid


# ---------------------------------------------------------------------------
# The main agent: the next sync, and the blocks of the first test.

def test_next_sync_applies_the_new_policy(main, main_account):
    # The next sync comes within a period and a tick (75 s for a real policy).
    wait_for(lambda: main.addresses(CASINO) == ["127.1.0.5"], max(1, 75 - (time.monotonic() - state["allowed_at"])),
             step=0.5, what="gambling allowed by the new policy")
    main_account.update_device(main.token, settings={"private": ["adult"], "gambling": True})
    state["blocked_again_at"] = time.monotonic()


def test_blocks_reached_the_account_once_and_private_hosts_hashed(main, main_account):
    def sent():
        return [e for e in events_for(main_account, main.token) if e.get("category") in ("adult", "gambling")]

    ev = wait_for(lambda: len(sent()) >= 2 and sent(), max(1, 75 - (time.monotonic() - state["blocked_at"])),
                  what="the blocks at the account")
    time.sleep(0.5)
    ev = sent()
    casino = [e for e in ev if e.get("host") == CASINO]
    porn = [e for e in ev if e["category"] == "adult"]
    assert len(casino) == 1 and len(porn) == 1, ev
    assert "host" not in porn[0] and re.fullmatch(r"[0-9a-f]{16}", porn[0]["hostHash"])
    hist = {h["host"]: h for h in main.history()}
    assert hist[PORN]["sentAs"] == "hashed:" + porn[0]["hostHash"]
    assert hist[CASINO]["sentAs"] == "host"
    assert len([h for h in main.history() if h["host"] == PORN]) == 1


# ---------------------------------------------------------------------------
# The status page in a real browser.

XSS_HOST = "porn.<img src=x onerror=alert(1)>.example"


@pytest.fixture(scope="module")
def browser():
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        webdriver = None
    if webdriver is None or not Path("/usr/bin/chromium").exists() or not Path("/usr/bin/chromedriver").exists():
        if os.environ.get("CI") == "true":
            pytest.fail("the browser is missing on CI")
        pytest.skip("no browser: scripts/install-deps.sh test installs it")

    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-extensions",
                "--disable-sync", "--disable-default-apps", "--disable-component-update", "--no-first-run",
                "--disable-dev-shm-usage", "--window-size=900,1400",
                # Nothing but loopback: every other name fails to resolve.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    yield drv
    drv.quit()


def test_status_page(main, main_account, browser):
    from selenium.webdriver.common.by import By

    line = {"at": datetime.now().astimezone().isoformat(), "host": XSS_HOST, "category": "adult",
            "reason": "This site is in the adult category.", "sentAs": "host"}
    with open(main.dir / "blocked.jsonl", "a") as f:
        f.write(json.dumps(line) + "\n")

    browser.get(f"http://{main.local_api}/")
    wait_for(lambda: browser.find_element(By.ID, "heading").text == "This device is protected", 10,
             what="the protection state")
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#entries li")) >= 3, 10, what="the history")

    entries = {}
    for li in browser.find_elements(By.CSS_SELECTOR, "#entries li"):
        entries[li.find_element(By.CSS_SELECTOR, ".host").text] = li
    assert XSS_HOST in entries  # shown literally, never parsed as markup
    assert not browser.find_elements(By.CSS_SELECTOR, "#entries img")
    sees = {h: li.find_element(By.CSS_SELECTOR, ".sees").text for h, li in entries.items()}
    assert sees[CASINO] == f"Your account sees: {CASINO}"
    ref = {h["host"]: h for h in main.history()}[PORN]["sentAs"][len("hashed:"):][:8]
    assert sees[PORN] == f"Your account sees: a private adult content entry, reference {ref}, not the site\u2019s name"

    shots = Path(os.environ.get("VIGREL_SCREENSHOT_DIR") or main.dir)
    shots.mkdir(parents=True, exist_ok=True)
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
    browser.save_screenshot(str(shots / "status-light.png"))
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia",
                            {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    browser.save_screenshot(str(shots / "status-dark.png"))



# An appeal sent from the page reaches the account service with the
# entry's host and category and the note.
def test_appeal_from_the_page(main, main_account, browser):
    from selenium.webdriver.common.by import By

    browser.get(f"http://{main.local_api}/")
    wait_for(lambda: len(browser.find_elements(By.CSS_SELECTOR, "#entries li")) >= 3, 10, what="the history")
    casino = [li for li in browser.find_elements(By.CSS_SELECTOR, "#entries li")
              if li.find_element(By.CSS_SELECTOR, ".host").text == CASINO][0]
    casino.find_element(By.CSS_SELECTOR, "button.link").click()
    casino.find_element(By.TAG_NAME, "textarea").send_keys("It's my work site")
    casino.find_element(By.CSS_SELECTOR, "form button").click()
    msg = wait_for(lambda: casino.find_element(By.CSS_SELECTOR, ".msg").text, 10, what="the appeal's answer")
    assert msg == "Sent. The account holder can allow this site in Lumivale \u2192 Protection."
    appeals = [r["json"] for r in main_account.requests("/api/vigrel/appeals")]
    assert appeals and appeals[-1]["host"] == CASINO and appeals[-1]["kind"] == "appeal"
    assert appeals[-1]["note"] == "It's my work site" and appeals[-1]["category"] == "gambling"


# ---------------------------------------------------------------------------
# The main agent, last: the sync after that brings the block back.

def test_and_back_at_the_following_sync(main):
    wait_for(lambda: main.blocked(CASINO), max(1, 75 - (time.monotonic() - state["blocked_again_at"])), step=0.5,
             what="gambling blocked again")
