"""The guardian in the running agent, end to end: the built binary answering
DNS on loopback with a real DoH upstream (unbound, test CA, pinned) and the
fake account service, whose guardian policy the tests change.

One agent ("main") is polled every 5 s (the shortest period a guardian
policy may ask for) through a pause, a grant, time limits and a forged
guardian document. Another ("usage") counts minutes of use in more time
categories than it may keep while its account refuses them; its first
usage flush, 20 s after start (a testing period; 60 s otherwise), fails,
and the minutes that waited go out in batches when it stops. The two run
side by side."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from agent_support import Agent, FakeAccount, wait_for

OK = "ok.example"
OTHER = "other.example"
SCHOOL = "school.example"
GAME = "game.example"
CASINO = "casino-royal.example"
GUARDIAN_BLOCKED = "bad-guardian.example"
ACCOUNT_HOST = "127.0.0.1"  # the fake service's address, as the agent's "api" names it
POLL = 5
# More minutes than the agent keeps while they cannot be sent (6,000).
USAGE = [f"u{i:04d}" for i in range(6100)]

RECORDS = [
    f"{OK}. 60 IN A 127.1.0.2",
    f"{OTHER}. 60 IN A 127.1.0.3",
    f"{SCHOOL}. 60 IN A 127.1.0.4",
    f"{GAME}. 60 IN A 127.1.0.5",
    f"{CASINO}. 60 IN A 127.1.0.6",
    f"{GUARDIAN_BLOCKED}. 60 IN A 127.1.0.7",
    f"{ACCOUNT_HOST}. 60 IN A 127.0.0.1",
] + [f"{c}.use.example. 60 IN A 127.3.0.1" for c in USAGE]

TAMPER_REASON = ("Vigrel received guardian settings that weren't signed by Lumivale for this device and "
                 "ignored them. Someone may be running a fake server.")

state = {}


def guardian(version, **extra):
    g = {"version": version, "poll": POLL, "essential": [SCHOOL], "block": [GUARDIAN_BLOCKED],
         "timeHosts": {"games": [GAME, CASINO]}}
    g.update(extra)
    return g


# A category for each of the usage hosts; polled rarely, as a document this
# large takes the agent a while to read.
USAGE_GUARDIAN = {"version": "u1", "poll": 300, "timeHosts": {c: [f"{c}.use.example"] for c in USAGE}}


@pytest.fixture(scope="module")
def agent(upstream, account):
    dev = account.add_device(id="dev-guardian", name="Kid PC", interval=60, heartbeat=60,
                             guardian=guardian("g1"))
    a = Agent(upstream, api_url=account.url, token=dev["token"], device_id="dev-guardian")
    a.token = dev["token"]
    a.start()
    yield a
    a.cleanup()


@pytest.fixture(scope="module")
def usage_account():
    fa = FakeAccount().start()
    # Unreachable for minutes of use until the last test says otherwise.
    fa.fault("/api/vigrel/usage", close=True, times=-1)
    yield fa
    fa.stop()


@pytest.fixture(scope="module")
def usage_agent(upstream, usage_account):
    dev = usage_account.add_device(id="dev-usage", interval=60, heartbeat=60, guardian=USAGE_GUARDIAN)
    a = Agent(upstream, api_url=usage_account.url, token=dev["token"], device_id="dev-usage",
              extra_args=["-tick-ms", "500", "-period-s", "20"])
    a.start()
    state["usage_started"] = time.monotonic()
    yield a
    a.cleanup()


def set_guardian(account, a, policy):
    account.update_device(a.token, guardian=policy)


def logged(a):
    return [e["category"] for e in a.history()]


def resolves(a, name):
    addrs = a.addresses(name)
    return bool(addrs) and addrs != ["0.0.0.0"]


def test_usage_is_counted(usage_agent):
    assert usage_agent.addresses(OK) == ["127.1.0.2"]  # an "other" minute
    assert usage_agent.addresses(ACCOUNT_HOST) == ["127.0.0.1"]  # never counted
    # One minute in each of 6,100 categories: more than may wait.
    with ThreadPoolExecutor(max_workers=16) as pool:
        answers = list(pool.map(lambda c: usage_agent.addresses(f"{c}.use.example"), USAGE))
    assert all(x == ["127.3.0.1"] for x in answers)


def test_pause_within_one_poll_not_logged(agent, account):
    a = agent
    assert a.addresses(OK) == ["127.1.0.2"]
    set_guardian(account, a, guardian("g2", pause={"mode": "paused", "reason": "", "until": None}))
    # Within one poll period (and the time one check takes).
    wait_for(lambda: a.blocked(OK), POLL + 3, step=0.2, what="the pause")
    assert a.blocked(OTHER)
    # The account server and the guardian's essential hosts still resolve.
    assert a.addresses(SCHOOL) == ["127.1.0.4"]
    assert a.addresses(ACCOUNT_HOST) == ["127.0.0.1"]
    assert "paused" not in logged(a)


def test_grant_lets_one_site_through_the_pause(agent, account):
    a = agent
    set_guardian(account, a, guardian("g3", pause={"mode": "bedtime", "reason": "Sleep time."},
                                      grants=[{"host": OK, "until": None}]))
    wait_for(lambda: resolves(a, OK), POLL + 3, step=0.2, what="the grant")
    assert a.addresses(OK) == ["127.1.0.2"]
    assert a.blocked(OTHER)
    assert "paused" not in logged(a)


def test_time_limit_blocks_its_hosts(agent, account):
    a = agent
    set_guardian(account, a, guardian("g4", restrict=[{"category": "games", "reason": ""}]))
    wait_for(lambda: resolves(a, OTHER), POLL + 3, step=0.2, what="the end of the pause")
    assert a.blocked(GAME)
    assert a.blocked(CASINO)
    assert a.blocked(GUARDIAN_BLOCKED)
    assert a.addresses(OK) == ["127.1.0.2"]
    # History lines are written off the resolver's threads: wait for the last one.
    cats = wait_for(lambda: "custom" in logged(a) and logged(a), 5, what="the history lines")
    assert "limit" not in cats
    # The filter's own block keeps its category although time is up too;
    # the guardian's block list is logged as such.
    assert {e["host"]: e["category"] for e in a.history()}.get(CASINO) == "gambling"
    assert "custom" in cats


def test_forged_guardian_document_changes_nothing(agent, account):
    a = agent
    saved = (a.dir / "guardian.json").read_text()
    account.fault("/api/vigrel/policy", envelope={"mode": "forged", "key": "guardianSigned"}, times=-1)
    set_guardian(account, a, guardian("g5", pause={"mode": "paused", "reason": ""}))
    # Sent at once, not with the next minute's flush.
    ev = wait_for(lambda: [e for e in account.events if e.get("host") == "guardian"], POLL + 5,
                  what="the guardian tamper event")
    assert ev[0]["category"] == "tamper"
    assert ev[0]["reason"] == TAMPER_REASON
    assert a.addresses(OK) == ["127.1.0.2"]  # no pause
    assert a.blocked(GAME)  # the limit in force stays
    assert (a.dir / "guardian.json").read_text() == saved
    assert "guardian policy: signature does not verify" in a.log()
    # A genuine document goes through again.
    account.clear_faults()
    wait_for(lambda: a.blocked(OK), POLL + 3, step=0.2, what="the genuine pause")
    set_guardian(account, a, guardian("g6"))
    wait_for(lambda: resolves(a, GAME), POLL + 3, step=0.2, what="the guardian's last change")


def test_usage_waits_for_the_account_and_goes_in_batches(usage_agent, usage_account, agent, account):
    a, fa = usage_agent, usage_account
    # The first usage flush (20 s after start with the testing period, 60 s
    # otherwise) finds the account unreachable.
    left = 75 - (time.monotonic() - state["usage_started"])
    wait_for(lambda: fa.requests("/api/vigrel/usage"), max(left, 1), step=0.5, what="the first usage flush")
    time.sleep(0.5)
    failed = fa.requests("/api/vigrel/usage")
    assert "usage: " in a.log()
    first = failed[0]["json"]["minutes"]
    assert len(first) == 500
    # The account is back: the agent's last flush sends what waited, at
    # most 6,000 minutes, oldest first.
    fa.clear_faults()
    assert a.stop() == 0
    sent = fa.requests("/api/vigrel/usage")[len(failed):]
    batches = [r["json"]["minutes"] for r in sent]
    assert [len(b) for b in batches] == [500] * 12, [len(b) for b in batches]
    assert batches[0] == first  # the refused batch was put back in place
    minutes = [(m["at"], m["category"]) for b in batches for m in b]
    assert minutes == sorted(minutes)
    assert len(set(minutes)) == 6000
    assert all(at % 60000 == 0 for at, _ in minutes)
    cats = {c for _, c in minutes}
    assert "other" in cats  # the oldest are kept, the newest dropped
    assert ACCOUNT_HOST not in cats and len(cats & set(USAGE)) == 5999

    # The main agent never reported its pauses and limits; the guardian's
    # own block was reported.
    assert agent.stop() == 0
    reported = {e["category"] for e in account.events}
    assert "paused" not in reported and "limit" not in reported
    assert {"custom", "gambling", "tamper"} <= reported
