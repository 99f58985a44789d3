"""The command line's dispatcher and its read-only commands, run as a user
would run them: exit statuses, the exact usage text, `rules` and `check`."""

import hashlib
import json
import os
import pathlib
import re
import subprocess

import pytest

BIN = os.environ.get("VIGREL_BIN", "lumivale-vigrel")
REPO = pathlib.Path(__file__).resolve().parents[2]
RULES = REPO / "data" / "rules.json"


def run(*args):
    return subprocess.run([BIN, *args], capture_output=True, timeout=60)


def site_host():
    cache = pathlib.Path(os.environ.get("VIGREL_BUILD_DIR", "")) / "CMakeCache.txt"
    if cache.is_file():
        m = re.search(r"^VIGREL_SITE_HOST:\w+=(.*)$", cache.read_text(), re.M)
        if m:
            return m.group(1)
    return "lumivale.com"


def version():
    out = run("version").stdout.decode()
    return out.split(" ")[2]


# Written out as it must appear: em dash, arrows, descriptions at column 54,
# the two wide synopses wrapped onto their own line.
USAGE = """\
Lumivale Vigrel {version} \u2014 crime and harm prevention for the device you already have.

Usage:
  lumivale-vigrel install [--code CODE] [--pin PIN] [--local-only]
                                                     Install and start Vigrel (run as administrator)
  lumivale-vigrel install --router                   Protect a whole home network (Raspberry Pi, router)
  lumivale-vigrel connect CODE                       Link this device to your Lumivale account
  lumivale-vigrel status                             Show protection status and recent blocks
  lumivale-vigrel check HOST                         Show whether HOST would be blocked
  lumivale-vigrel history                            Everything blocked here, and what your account received
  lumivale-vigrel rules [--json]                     The rule list's version (check it at {site}/transparency)
  lumivale-vigrel local-only on|off [--pin PIN]      Never contact Lumivale servers (administrator)
  lumivale-vigrel set adult|gambling|phishing|vpn on|off [--pin PIN]
                                                     Change a setting on this device (local-only mode)
  lumivale-vigrel allow [--remove] HOST [--pin PIN]  Always allow a site on this device (local-only mode)
  lumivale-vigrel uninstall --code CODE              Remove Vigrel from a device connected to an account
  lumivale-vigrel uninstall [--pin PIN]              Remove Vigrel from a device that isn't connected
  lumivale-vigrel version

Get a connection code at {site}/os \u2192 Protection \u2192 Connect a device.
"""


@pytest.fixture(scope="module")
def usage():
    return USAGE.format(version=version(), site=site_host()).encode()


def test_usage_text_is_exact(usage):
    r = run("help")
    assert r.returncode == 0
    assert r.stdout == usage
    assert r.stderr == b""
    lines = r.stdout.decode().splitlines()
    # Every description starts at column 54 (53 characters before it).
    described = 0
    for line in lines[3:-2]:
        if "  " not in line[2:]:
            continue  # a synopsis alone: version, or one wrapped onto the next line
        assert re.match(r"^.{51}  \S", line), line
        described += 1
    assert described == 12


@pytest.mark.parametrize("args,status", [
    ((), 2),
    (("Status",), 2),
    (("frobnicate", "x"), 2),
    (("help",), 0),
    (("-h",), 0),
    (("--help",), 0),
])
def test_usage_and_exit_status(usage, args, status):
    r = run(*args)
    assert r.returncode == status
    assert r.stdout == usage
    assert r.stderr == b""


def test_version_forms_print_the_same_line():
    outs = [run(a) for a in ("version", "-v", "--version")]
    assert all(r.returncode == 0 and r.stderr == b"" for r in outs)
    assert outs[0].stdout == outs[1].stdout == outs[2].stdout
    assert re.fullmatch(rb"Lumivale Vigrel \S+\+\S+ [a-z0-9]+/[a-z0-9]+\n", outs[0].stdout)


def test_rules_json_is_the_embedded_list_byte_for_byte():
    r = run("rules", "--json")
    assert r.returncode == 0
    assert r.stdout == RULES.read_bytes()
    assert r.stderr == b""


@pytest.mark.parametrize("args", [(), ("--json", "extra"), ("--JSON",), ("other",)])
def test_rules_summary(args):
    data = RULES.read_bytes()
    doc = json.loads(data)
    digest = hashlib.sha256(data).hexdigest()
    counts = [len(doc.get(k, [])) for k in ("brands", "adult", "gambling", "bypass", "exceptions")]
    want = (
        f"Rule list {digest[:12]}\n"
        f"  SHA-256: {digest}\n"
        "  Contents: {} brands, {} adult terms, {} gambling terms, {} bypass services, {} exceptions\n".format(*counts)
        + f"  Every version that ships is in the public log: https://{site_host()}/transparency\n"
        "  The full list: lumivale-vigrel rules --json\n"
    )
    r = run("rules", *args)
    assert r.returncode == 0
    assert r.stdout.decode() == want
    assert counts == [168, 10, 10, 36, 0]


@pytest.mark.parametrize("args", [(), ("a.example", "b.example")])
def test_check_needs_exactly_one_host(args):
    r = run("check", *args)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr == b"Error: usage: lumivale-vigrel check HOST\n"


@pytest.mark.parametrize("host,why", [
    ("", "usage: lumivale-vigrel check HOST"),
    ("https:///path", "usage: lumivale-vigrel check HOST"),
    ("two words.example", '"two words.example" cannot be a host name'),
    ("bad<host>.example", '"bad<host>.example" cannot be a host name'),
    ("\u2603.example", "\u2603.example cannot be a host name: "),
])
def test_check_refuses_what_cannot_be_a_host(host, why):
    r = run("check", host)
    assert r.returncode == 1
    assert r.stdout == b""
    assert r.stderr.decode().startswith("Error: " + why), r.stderr


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_check_help(flag):
    r = run("check", flag)
    assert r.returncode == 0
    assert r.stdout.decode().startswith("usage: lumivale-vigrel check [-config DIR] HOST\n  -config string\n")


@pytest.mark.parametrize("args,message", [
    (["x"], 'watchdog takes no arguments, only options: "x"'),
    (["-tick-ms", "0"], "-tick-ms must be a positive number of milliseconds"),
    (["-rollback-after-ms", "-1"], "-rollback-after-ms must be a positive number of milliseconds"),
])
def test_watchdog_refuses_bad_arguments(args, message, tmp_path):
    r = run("watchdog", "-config", str(tmp_path), *args)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.startswith(message), err
    assert "Usage of watchdog:" in err


@pytest.mark.parametrize("args,message", [
    (["extra"], 'run takes no arguments, only options: "extra"'),
    (["-listen", "127.0.0.1:1", "now"], 'run takes no arguments, only options: "now"'),
    (["-tick-ms", "0"], "-tick-ms must be a positive number of milliseconds"),
    (["-tick-ms=-5"], "-tick-ms must be a positive number of milliseconds"),
    (["-doh-pin", "abc"], '-doh-pin: "abc" is not a certificate pin'),
    (["-doh-pin", "C5+lpZ7tcVwmwQIMcRtPbsQtWLABXhQzejna0wHFr8M=,x"], '-doh-pin: "x" is not a certificate pin'),
])
def test_run_refuses_bad_arguments(args, message, tmp_path):
    r = run("run", "--no-system-dns", "-config", str(tmp_path), "-local-api", "off", *args)
    assert r.returncode == 2
    err = r.stderr.decode()
    assert err.startswith(message), err
    assert "Usage of run:" in err
    assert not (tmp_path / "vigrel.log").exists(), "refused before anything started"


@pytest.mark.parametrize("host", ["paypa1.example", "www.google.com", "en.wikipedia.org", "dns.google"])
def test_check_classifies_a_url_by_its_host(host):
    bare = run("check", host)
    assert bare.returncode == 0
    for url in (f"https://{host}/login/now?x=1", f"http://{host}", f"{host}/path"):
        r = run("check", url)
        assert r.returncode == 0
        assert r.stdout == bare.stdout, url


@pytest.mark.parametrize("host,want", [
    ("en.wikipedia.org", "Allowed."),
    ("PayPal.com.", "Allowed."),
    ("paypa1.example", "Blocked (phishing): The address is made to look like PayPal but is not one of its domains."),
    ("https://paypal-help.example/x", "Blocked (phishing): The address imitates PayPal but is not one of its domains."),
    ("target.example", "Allowed."),
    ("target-refund.example", "Blocked (phishing): The address imitates Target but is not one of its domains."),
    ("casino.example", "Blocked (gambling): This site is in the gambling category."),
    ("dns.google", "Blocked (bypass): This service would route traffic around Lumivale Vigrel."),
    ("nordvpn.com", "Blocked (vpn): VPN and proxy services would carry traffic around Lumivale Vigrel."),
    ("www.google.com", "Allowed, with SafeSearch enforced (answers come from forcesafesearch.google.com)."),
    ("youtube.com", "Allowed, with SafeSearch enforced (answers come from restrict.youtube.com)."),
    ("printer", "Allowed."),
    # What DNS sees: the A-label form, also of a Cyrillic look-alike.
    ("p\u0430ypal.com", "Blocked (phishing): The address uses look-alike characters (punycode)."),
    ("xn--pypal-4ve.com", "Blocked (phishing): The address uses look-alike characters (punycode)."),
    ("https://P\u0430ypal.com./x", "Blocked (phishing): The address uses look-alike characters (punycode)."),
])
def test_check_answers_with_every_protection_on(host, want, tmp_path):
    # An empty configuration directory: whatever this machine has installed
    # does not decide.
    r = run("check", "-config", str(tmp_path), host)
    assert r.returncode == 0
    assert r.stdout.decode() == want + "\n"
    assert r.stderr == b""
