#!/usr/bin/python3
"""Checks data/rules.json: its shape, its counts, and that the data does not
turn ordinary or own hosts into blocks.

The rule list is compiled into the program byte for byte, so a mistake here
ships. The behavioural checks below re-implement the engine's matching in a
few lines so that a brand key, term or host added by hand is tried against
the hosts that must keep working (brands' own domains, essentials, starter
sites, curated lists) before it reaches a build.

Usage: /usr/bin/python3 scripts/check-rules.py [path/to/rules.json]
Exit status 0 when every check passes; otherwise each failure is printed.
"""

import json
import re
import sys
from collections import OrderedDict
from pathlib import Path

DEFAULT_PATH = Path(__file__).resolve().parent.parent / "data" / "rules.json"

TOP_KEYS = ["about", "brands", "adult", "gambling", "bypass", "vpn", "safeSearch", "exceptions", "lures",
            "lookalike", "categories", "presets", "keywords", "lists", "youtube", "essentials"]

CATEGORY_IDS = ["phishing", "malware", "stalkerware", "cryptomining", "newdomain", "nudify", "anonchat", "adult",
                "gambling", "drugs", "weapons", "extremism", "piracy", "social", "gaming", "ads"]
GROUPS = {"phishing": "safety", "malware": "safety", "stalkerware": "safety", "cryptomining": "safety",
          "newdomain": "safety", "nudify": "harm", "anonchat": "harm", "adult": "harm", "gambling": "harm",
          "drugs": "harm", "weapons": "harm", "extremism": "harm", "piracy": "harm", "social": "time",
          "gaming": "time", "ads": "time"}
KINDS = {"bank", "tech", "school", "crypto", "government", "delivery", "payments", "gaming", "shopping"}

LIST_SIZES = OrderedDict([("nudify", 32), ("anonchat", 48), ("social", 48), ("gaming", 60), ("weapons", 19),
                          ("extremism", 11), ("piracy", 36), ("drugs", 13)])

SAFESEARCH = OrderedDict([
    ("google.com", "forcesafesearch.google.com"),
    ("www.google.com", "forcesafesearch.google.com"),
    ("www.youtube.com", "restrict.youtube.com"),
    ("m.youtube.com", "restrict.youtube.com"),
    ("youtubei.googleapis.com", "restrict.youtube.com"),
    ("youtube.googleapis.com", "restrict.youtube.com"),
    ("www.youtube-nocookie.com", "restrict.youtube.com"),
    ("bing.com", "strict.bing.com"),
    ("www.bing.com", "strict.bing.com"),
    ("duckduckgo.com", "safe.duckduckgo.com"),
    ("www.duckduckgo.com", "safe.duckduckgo.com"),
])
YOUTUBE_HOSTS = ["www.youtube.com", "m.youtube.com", "youtube.com", "youtubei.googleapis.com",
                 "youtube.googleapis.com", "www.youtube-nocookie.com"]

# The shipped age presets. Kept here as well as in the data on purpose: an edit
# to a preset is a product decision and must be made in both places.
def _modes(newdomain, anonchat, drugs_weapons, social, gaming, ads):
    m = OrderedDict((c, "block") for c in CATEGORY_IDS)
    m.update(newdomain=newdomain, anonchat=anonchat, drugs=drugs_weapons, weapons=drugs_weapons,
             social=social, gaming=gaming, ads=ads)
    return m

WEEK, WEEKEND = [1, 2, 3, 4, 5], [0, 6]
PRESETS = OrderedDict([
    ("under9", dict(label="Under 9", allowlistOnly=True, youtube="approved", safeSearch=True,
                    modes=_modes("block", "block", "block", "block", "block", "block"), windows={})),
    ("9to12", dict(label="9\u201312", allowlistOnly=False, youtube="strict", safeSearch=True,
                   modes=_modes("block", "block", "block", "block", "schedule", "block"),
                   windows={"gaming": [(WEEK, "16:00", "19:00"), (WEEKEND, "09:00", "19:00")]})),
    ("13to15", dict(label="13\u201315", allowlistOnly=False, youtube="strict", safeSearch=True,
                    modes=_modes("block", "block", "block", "schedule", "schedule", "block"),
                    windows={"social": [(WEEK, "15:30", "21:00"), (WEEKEND, "08:00", "21:30")],
                             "gaming": [(WEEK, "15:30", "20:30"), (WEEKEND, "08:00", "21:30")]})),
    ("16to17", dict(label="16\u201317", allowlistOnly=False, youtube="moderate", safeSearch=True,
                    modes=_modes("flag", "block", "block", "allow", "allow", "allow"), windows={})),
    ("adult", dict(label="Adult", allowlistOnly=False, youtube="off", safeSearch=True,
                   modes=_modes("flag", "allow", "allow", "allow", "allow", "allow"), windows={})),
])

# Labels that occur in countless unrelated host names; a brand key equal to
# one of them would flag ordinary traffic as impersonation.
COMMON_LABELS = {"www", "mail", "app", "apps", "api", "cdn", "static", "img", "images", "web", "m", "mobile",
                 "login", "auth", "secure", "shop", "store", "online", "home", "news", "blog", "cloud", "dev",
                 "test", "portal", "account", "help", "support", "service", "services", "pay", "bank", "post",
                 "gov", "edu", "com", "net", "org", "info", "media", "video", "live", "play", "game", "games",
                 "data", "files", "docs", "drive", "meta", "office", "email", "smtp", "imap", "pop", "ftp",
                 "vpn", "proxy", "dns", "ntp", "time", "update", "updates", "download", "search", "map", "maps",
                 "chat", "social", "my", "id", "sso", "crypto", "wallet", "card", "cards", "one", "go", "link"}

# Hosts that ordinary browsing hits all day; none of them may be blocked by a
# term, a bypass or VPN entry, or impersonation.
EVERYDAY_HOSTS = [
    "www.wikipedia.org", "en.wikipedia.org", "www.bbc.co.uk", "www.nytimes.com", "www.cnn.com",
    "www.weather.com", "www.stackoverflow.com", "www.mozilla.org", "www.python.org", "www.w3.org",
    "www.cloudflare.com", "doh.cleanbrowsing.org", "www.essex.ac.uk", "www.sussex.ac.uk", "middlesex.gov.uk", "www.betterhelp.com",
    "www.alphabet.com", "www.pokemon.com", "www.bet.com", "www.sextant.example", "www.target-practice.example",
    "www.visitscotland.com", "www.citizensadvice.org.uk", "www.discovery.com", "www.nationalgeographic.com",
    "www.wordpress.com", "www.medium.com", "www.imdb.com", "www.zillow.com", "www.quora.com", "www.canva.com",
    "www.openal.org", "www.allpay.net", "www.klamath.org", "www.stamford.edu", "www.oxfordlearnersdictionaries.com",
    "www.cambridgeenglish.org", "www.booking.com", "www.expedia.com", "www.tripadvisor.com", "www.ups-battery.example",
    "www.appleton.org", "www.pineapple.example", "www.squarespace.com", "www.chaseamos.example",
    "fonts.googleapis.com", "ajax.googleapis.com", "www.gstatic.com", "login.microsoftonline.com",
    "outlook.office365.com", "www.office.com", "ssl.gstatic.com", "www.linkedin.com", "web.whatsapp.com",
    "api.twitter.com", "www.walmart.com", "www.homedepot.com", "www.duckduckgo.com", "safe.duckduckgo.com",
    "strict.bing.com", "forcesafesearch.google.com", "restrict.youtube.com", "restrictmoderate.youtube.com",
    "microsoft-com.mail.protection.outlook.com", "youtube-dl.org", "www.zeilen.nl", "www.harvard.edu", "canvas.instructure.com", "www.khanacademy.org", "www.github.com", "raw.githubusercontent.com",
]


# Real sites where a brand key is a label on the brand's own or a hosting
# domain, or a label is one edit from a key: they must stay allowed.
REAL_HOSTS = [
    "blog.google", "about.google", "store.google", "google.github.io", "harvard.zoom.us",
    "stanford.box.com", "harvard.instructure.com", "stanford.zoom.us", "canvas.harvard.edu",
    "login.stanford.edu", "www.google.com", "accounts.google.com",
]

# The public resolvers' unfiltered DNS-over-HTTPS endpoints (the firewall
# blocks their addresses): each must read as a bypass.
BYPASS_HOSTS = [
    "dns.google", "8888.google", "cloudflare-dns.com", "mozilla.cloudflare-dns.com", "chrome.cloudflare-dns.com",
    "security.cloudflare-dns.com", "1dot1dot1dot1.cloudflare-dns.com", "one.one.one.one", "dns.quad9.net",
    "doh.opendns.com", "doh.umbrella.com", "dns.adguard-dns.com", "dns.nextdns.io", "dns.controld.com",
    "doh.mullvad.net", "doh.dns.sb", "dns.alidns.com", "doh.pub", "dns.pub", "doh.xfinity.com",
    "common.dot.dns.yandex.net", "dns.twnic.tw", "zero.dns0.eu", "dns0.eu", "doh.libredns.gr",
]


def fail(errors, msg):
    errors.append(msg)


def load(path):
    raw = path.read_bytes()
    errors = []
    if raw.startswith(b"\xef\xbb\xbf"):
        fail(errors, "file starts with a byte-order mark")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return None, [f"not UTF-8: {e}"], raw
    try:
        doc = json.loads(text, object_pairs_hook=OrderedDict)
    except json.JSONDecodeError as e:
        return None, [f"not JSON: {e}"], raw
    return doc, errors, raw


def is_host(h, tld=False):
    # A brand's own top-level domain (tld) is a single label.
    return (isinstance(h, str) and h == h.strip().lower() and ("." in h or tld) and not h.endswith(".")
            and re.fullmatch(r"[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*", h) is not None)


def matches(host, entry):
    return host == entry or host.endswith("." + entry)


def check_text_list(errors, name, value, size, hosts=False, tld=False):
    if not isinstance(value, list) or not all(isinstance(x, str) and x for x in value):
        fail(errors, f"{name}: must be a list of non-empty texts")
        return []
    if size is not None and len(value) != size:
        fail(errors, f"{name}: {len(value)} entries, want {size}")
    dups = sorted({x for x in value if value.count(x) > 1})
    if dups:
        fail(errors, f"{name}: duplicates {dups}")
    if hosts:
        bad = [x for x in value if not is_host(x, tld)]
        if bad:
            fail(errors, f"{name}: not normalised host names {bad}")
    return value


def check_structure(doc, errors):
    if list(doc.keys()) != TOP_KEYS:
        fail(errors, f"top-level keys {list(doc.keys())}, want {TOP_KEYS}")
    about = doc.get("about", "")
    if not isinstance(about, str) or "SHA-256" not in about or "transparency log" not in about:
        fail(errors, "about: must say that versions are logged with their SHA-256 in a transparency log")

    brands = doc.get("brands", [])
    if not isinstance(brands, list) or len(brands) != 168:
        fail(errors, f"brands: {len(brands) if isinstance(brands, list) else '?'} entries, want 168")
        brands = brands if isinstance(brands, list) else []
    keys = []
    for i, b in enumerate(brands):
        where = f"brands[{i}]"
        if not isinstance(b, dict):
            fail(errors, f"{where}: not an object")
            continue
        want = ["key", "name", "domains", "kind"] + (["lure"] if "lure" in b else [])
        if list(b.keys()) != want:
            fail(errors, f"{where}: keys {list(b.keys())}, want {want}")
        k = b.get("key")
        if not isinstance(k, str) or not re.fullmatch(r"[a-z0-9]{3,}", k):
            fail(errors, f"{where}: key {k!r} must be 3 or more lower-case letters or digits")
        if k in COMMON_LABELS:
            fail(errors, f"{where}: key {k!r} is a common host label")
        keys.append(k)
        if not isinstance(b.get("name"), str) or not b.get("name"):
            fail(errors, f"{where}: empty name")
        check_text_list(errors, f"{where}.domains", b.get("domains"), None, hosts=True, tld=True)
        if not b.get("domains"):
            fail(errors, f"{where}: no domains")
        if b.get("kind") not in KINDS:
            fail(errors, f"{where}: kind {b.get('kind')!r}")
        if "lure" in b and b["lure"] is not True:
            fail(errors, f"{where}: lure must be true when present")
    dups = sorted({k for k in keys if keys.count(k) > 1})
    if dups:
        fail(errors, f"brands: duplicate keys {dups}")
    lure_count = sum(1 for b in brands if isinstance(b, dict) and b.get("lure") is True)
    if lure_count != 52:
        fail(errors, f"brands: {lure_count} marked lure, want 52")
    kinds = {b.get("kind") for b in brands if isinstance(b, dict)}
    if kinds != KINDS:
        fail(errors, f"brands: kinds present {sorted(kinds)}, want all of {sorted(KINDS)}")
    required = {"paypal": False, "microsoft": False, "netflix": False, "ebay": False, "visa": True,
                "target": True, "citi": True, "harvard": True, "stanford": True}
    by_key = {b.get("key"): b for b in brands if isinstance(b, dict)}
    for k, lure in required.items():
        if k not in by_key:
            fail(errors, f"brands: {k!r} missing")
        elif bool(by_key[k].get("lure")) != lure:
            fail(errors, f"brands: {k!r} lure should be {lure}")

    check_text_list(errors, "adult", doc.get("adult"), 10)
    check_text_list(errors, "gambling", doc.get("gambling"), 10)
    bypass = check_text_list(errors, "bypass", doc.get("bypass"), 36, hosts=True)
    for h in bypass:
        # Cloudflare's DNS-over-HTTPS domain is a bypass as a whole (the agent
        # reaches its own upstream there by address, never by name).
        if matches(h, "cleanbrowsing.org"):
            fail(errors, f"bypass: {h} would cover the filtering upstream")
    if "use-application-dns.net" not in bypass:
        fail(errors, "bypass: the browsers' canary domain is missing")

    vpn = doc.get("vpn", {})
    if not isinstance(vpn, dict) or list(vpn.keys()) != ["about", "brands", "domains"]:
        fail(errors, "vpn: want keys about, brands, domains")
    else:
        words = check_text_list(errors, "vpn.brands", vpn.get("brands"), 45)
        bad = [w for w in words if not re.fullmatch(r"[a-z0-9]+", w) or w in COMMON_LABELS]
        if bad:
            fail(errors, f"vpn.brands: not bare service words {bad}")
        check_text_list(errors, "vpn.domains", vpn.get("domains"), 81, hosts=True)

    ss = doc.get("safeSearch")
    if ss != SAFESEARCH or list(ss.keys()) != list(SAFESEARCH.keys()):
        fail(errors, f"safeSearch: want exactly {dict(SAFESEARCH)}")
    if doc.get("exceptions") != []:
        fail(errors, "exceptions: must be empty")

    lures = check_text_list(errors, "lures", doc.get("lures"), 86)
    bad = [w for w in lures if not re.fullmatch(r"[a-z0-9]+", w)]
    if bad:
        fail(errors, f"lures: not single labels {bad}")
    clash = sorted(set(lures) & set(keys))
    if clash:
        fail(errors, f"lures: also brand keys {clash}")

    la = doc.get("lookalike", {})
    if not isinstance(la, dict) or list(la.keys()) != ["about", "pairs", "chars"]:
        fail(errors, "lookalike: want keys about, pairs, chars")
    else:
        if la["pairs"] != {"cl": "d", "nn": "m", "rn": "m", "vv": "w"}:
            fail(errors, f"lookalike.pairs: {la['pairs']}")
        if la["chars"] != {"0": "o", "1": "l", "i": "l", "3": "e", "4": "a", "5": "s", "6": "b", "7": "t",
                           "8": "b", "9": "g"}:
            fail(errors, f"lookalike.chars: {la['chars']}")

    cats = doc.get("categories", [])
    ids = [c.get("id") for c in cats if isinstance(c, dict)]
    if ids != CATEGORY_IDS:
        fail(errors, f"categories: ids {ids}, want {CATEGORY_IDS}")
    for c in cats:
        if not isinstance(c, dict) or list(c.keys()) != ["id", "label", "group", "about"]:
            fail(errors, f"categories: entry {c!r} wants keys id, label, group, about")
        elif GROUPS.get(c["id"]) != c["group"] or not c["label"] or not c["about"]:
            fail(errors, f"categories: entry {c['id']!r} has a wrong group or an empty text")

    check_presets(doc.get("presets"), errors)

    kw = doc.get("keywords", {})
    if not isinstance(kw, dict) or list(kw.keys()) != ["nudify", "anonchat"]:
        fail(errors, "keywords: want keys nudify, anonchat")
    else:
        check_text_list(errors, "keywords.nudify", kw["nudify"], 8)
        check_text_list(errors, "keywords.anonchat", kw["anonchat"], 6)

    lists = doc.get("lists", {})
    if not isinstance(lists, dict) or list(lists.keys()) != ["about"] + list(LIST_SIZES):
        fail(errors, f"lists: want keys about, {', '.join(LIST_SIZES)}")
    else:
        if not isinstance(lists["about"], str):
            fail(errors, "lists.about: must be text")
        for cat, size in LIST_SIZES.items():
            check_text_list(errors, f"lists.{cat}", lists[cat], size, hosts=True)

    yt = doc.get("youtube", {})
    if (not isinstance(yt, dict) or list(yt.keys()) != ["about", "hosts", "moderate", "strict"]
            or yt.get("hosts") != YOUTUBE_HOSTS or yt.get("moderate") != "restrictmoderate.youtube.com"
            or yt.get("strict") != "restrict.youtube.com"):
        fail(errors, "youtube: want about, the six hosts, restrictmoderate.youtube.com, restrict.youtube.com")

    es = doc.get("essentials", {})
    if not isinstance(es, dict) or list(es.keys()) != ["about", "hosts", "starter"]:
        fail(errors, "essentials: want keys about, hosts, starter")
    else:
        hosts = check_text_list(errors, "essentials.hosts", es["hosts"], 33, hosts=True)
        if "lumivale.com" not in hosts:
            fail(errors, "essentials.hosts: the account service's domain lumivale.com is missing")
        check_text_list(errors, "essentials.starter", es["starter"], 24, hosts=True)


def check_presets(presets, errors):
    if not isinstance(presets, dict) or list(presets.keys()) != list(PRESETS):
        fail(errors, f"presets: want keys {list(PRESETS)}")
        return
    for key, want in PRESETS.items():
        p = presets[key]
        where = f"presets.{key}"
        if list(p.keys()) != ["label", "allowlistOnly", "youtube", "safeSearch", "modes", "windows"]:
            fail(errors, f"{where}: keys {list(p.keys())}")
            continue
        for field in ("label", "allowlistOnly", "youtube", "safeSearch"):
            if p[field] != want[field] or type(p[field]) is not type(want[field]):
                fail(errors, f"{where}.{field}: {p[field]!r}, want {want[field]!r}")
        if list(p["modes"].keys()) != CATEGORY_IDS:
            fail(errors, f"{where}.modes: must name all 16 categories in list order")
        if dict(p["modes"]) != dict(want["modes"]):
            diff = {c: p["modes"].get(c) for c in CATEGORY_IDS if p["modes"].get(c) != want["modes"][c]}
            fail(errors, f"{where}.modes: differs at {diff}")
        got = {}
        for cat, ws in p["windows"].items():
            got[cat] = []
            for w in ws:
                if list(w.keys()) != ["days", "from", "to"]:
                    fail(errors, f"{where}.windows.{cat}: window keys {list(w.keys())}")
                    continue
                if not re.fullmatch(r"([01][0-9]|2[0-3]):[0-5][0-9]", w["from"]) or \
                        not re.fullmatch(r"([01][0-9]|2[0-3]):[0-5][0-9]", w["to"]):
                    fail(errors, f"{where}.windows.{cat}: bad time in {w}")
                got[cat].append((w["days"], w["from"], w["to"]))
        if got != want["windows"]:
            fail(errors, f"{where}.windows: {got}, want {want['windows']}")
        for cat, mode in p["modes"].items():
            if (mode == "schedule") != (cat in p["windows"]):
                fail(errors, f"{where}: {cat} is {mode} but windows are {'absent' if mode == 'schedule' else 'set'}")


class Engine:
    """The matching of the rules engine, in the form the data is written for."""

    def __init__(self, doc):
        self.brands = doc["brands"]
        self.lures = set(doc["lures"])
        self.pairs = doc["lookalike"]["pairs"]
        self.pair_keys = sorted(self.pairs, key=lambda s: s.encode())
        self.chars = doc["lookalike"]["chars"]
        self.skeletons = [self.skeleton(b["key"]) for b in self.brands]
        self.brand_patterns = [re.compile(r"(^|\.)" + re.escape(b["key"]) +
                                          r"\.(com|net|org|[a-z]{2}|co\.[a-z]{2}|com\.[a-z]{2})$")
                               for b in self.brands]
        term = lambda frags: re.compile("(?i)(^|[.-])(" + "|".join(frags) + ")")
        self.terms = OrderedDict()
        for cat in [c["id"] for c in doc["categories"]]:
            if cat in ("adult", "gambling"):
                self.terms[cat] = term(doc[cat])
            elif cat in doc["keywords"]:
                self.terms[cat] = term(doc["keywords"][cat])
        self.bypass = doc["bypass"]
        self.vpn_domains = doc["vpn"]["domains"]
        self.vpn_words = set(doc["vpn"]["brands"])

    def skeleton(self, s):
        s = s.lower()
        for k in self.pair_keys:
            s = s.replace(k, self.pairs[k])
        return "".join(self.chars.get(c, c) for c in s)

    @staticmethod
    def one_edit(a, b):
        if a == b or abs(len(a) - len(b)) > 1:
            return False
        i = 0
        while i < min(len(a), len(b)) and a[i] == b[i]:
            i += 1
        if len(a) != len(b):
            longer, shorter = (a, b) if len(a) > len(b) else (b, a)
            return longer[:i] + longer[i + 1:] == shorter
        if a[i + 1:] == b[i + 1:]:
            return True
        return (i + 1 < len(a) and a[i] == b[i + 1] and a[i + 1] == b[i] and a[i + 2:] == b[i + 2:])

    def owns(self, j, host):
        if any(matches(host, d) for d in self.brands[j]["domains"]):
            return True
        return self.brand_patterns[j].search(host) is not None

    def impersonation(self, host):
        labels = [x for x in re.split(r"[.-]", host) if x]
        lure = any(x in self.lures for x in labels)
        for j, b in enumerate(self.brands):
            k, is_lure = b["key"], b.get("lure") is True
            if k in labels:
                if is_lure and not lure:
                    continue
                if not self.owns(j, host):
                    return b["name"], False
                continue
            if len(k) < 5 or (is_lure and not lure):
                continue
            for lab in labels:
                if len(lab) < 4:
                    continue
                sk = self.skeleton(lab)
                edit = len(k) >= 7 and lure and lab != k + "s" and self.one_edit(lab, k)
                part = k not in lab and sk != lab and self.skeletons[j] in sk
                if sk == self.skeletons[j] or edit or part:
                    if not self.owns(j, host):
                        return b["name"], True
        return None

    def term(self, host):
        return [c for c, p in self.terms.items() if p.search(host)]

    def vpn(self, host):
        if any(matches(host, d) for d in self.vpn_domains):
            return True
        return any(lab in self.vpn_words for lab in host.split(".")[:-1])

    def is_bypass(self, host):
        return any(matches(host, d) for d in self.bypass)


# (host, brand name or None, look-alike) — how the shipped brands must treat
# these hosts; they mirror the documented behaviour of impersonation checks.
IMPERSONATION_CASES = [
    ("paypal.com", None, None), ("www.paypal.com", None, None), ("paypal.de", None, None),
    ("paypal.co.uk", None, None), ("paypal.com.au", None, None),
    ("paypal.shop.example", "PayPal", False), ("paypal-help.example", "PayPal", False),
    ("paypa1.example", "PayPal", True), ("paypai.example", "PayPal", True),
    ("paypa1secure.example", "PayPal", True), ("mypaypal.example", None, None),
    ("rnicrosoft.example", "Microsoft", True), ("netfiix.example", "Netflix", True),
    ("micrsoft-login.example", "Microsoft", True), ("microsfot-login.example", "Microsoft", True),
    ("microsfot.example", None, None), ("microsofts-login.example", None, None),
    ("ebay.example", "eBay", False), ("ebey.example", None, None),
    ("visa.example", None, None), ("visa-verify.example", "Visa", False),
    ("target.example", None, None), ("target-refund.example", "Target", False),
    ("citi.example", None, None), ("citi-login.example", "Citi", False),
]


def check_behaviour(doc, errors):
    eng = Engine(doc)
    for host, name, look in IMPERSONATION_CASES:
        got = eng.impersonation(host)
        want = None if name is None else (name, look)
        if got != want:
            fail(errors, f"impersonation({host}) = {got}, want {want}")

    own = [d for b in doc["brands"] for d in b["domains"]]
    lists = {c: doc["lists"][c] for c in LIST_SIZES}
    essentials = doc["essentials"]["hosts"]
    starter = doc["essentials"]["starter"]
    targets = list(doc["safeSearch"].values()) + [doc["youtube"]["moderate"], doc["youtube"]["strict"]]
    good = OrderedDict()
    for h in own:
        good.setdefault(h, "brand domain")
        good.setdefault("www." + h, "brand domain")
    for h in essentials:
        good.setdefault(h, "essential")
    for h in starter:
        good.setdefault(h, "starter")
    for h in targets + list(doc["safeSearch"]) + doc["youtube"]["hosts"]:
        good.setdefault(h, "safe-search host")
    for h in EVERYDAY_HOSTS:
        good.setdefault(h, "everyday host")

    # Listed hosts keep their own category, but must not also read as a brand.
    for cat, hosts in lists.items():
        for h in hosts:
            hit = eng.impersonation(h)
            if hit:
                fail(errors, f"lists.{cat}: {h} reads as an imitation of {hit[0]}")

    for h, what in good.items():
        hit = eng.impersonation(h)
        if hit:
            fail(errors, f"{what} {h} reads as an imitation of {hit[0]}")
        terms = eng.term(h)
        if terms:
            fail(errors, f"{what} {h} matches the {terms} terms")
        if eng.is_bypass(h):
            fail(errors, f"{what} {h} is covered by a bypass entry")
        if eng.vpn(h):
            fail(errors, f"{what} {h} is covered by a VPN entry")

    for h in REAL_HOSTS:
        hit = eng.impersonation(h)
        if hit:
            fail(errors, f"real host {h} reads as an imitation of {hit[0]}")
        if eng.term(h) or eng.is_bypass(h) or eng.vpn(h):
            fail(errors, f"real host {h} is blocked by a term, bypass or VPN entry")
    for h in BYPASS_HOSTS:
        if not eng.is_bypass(h):
            fail(errors, f"DNS-over-HTTPS endpoint {h} is not on the bypass list")

    # A host belongs to one list only, and no list names an essential, a
    # starter site or a brand's own domain.
    seen = {}
    for cat, hosts in lists.items():
        for h in hosts:
            for other, oc in seen.items():
                if matches(h, other) or matches(other, h):
                    fail(errors, f"lists: {h} ({cat}) overlaps {other} ({oc})")
            seen[h] = cat
            for e in essentials + starter + own:
                if matches(h, e) or matches(e, h):
                    fail(errors, f"lists.{cat}: {h} overlaps essential, starter or brand domain {e}")
            if eng.is_bypass(h) or eng.vpn(h):
                fail(errors, f"lists.{cat}: {h} is also a bypass or VPN host")

    for h in doc["bypass"]:
        if eng.vpn(h) and h not in ("doh.mullvad.net", "dns.mullvad.net"):
            fail(errors, f"bypass {h} is also a VPN host")

    # Terms must stay away from ordinary words at the start of a label.
    ordinary = ["sussex.example", "essex.example", "sextant.example", "sexton.example", "betterment.example",
                "alphabet.example", "pokemon.example", "casing.example", "slotted.example", "nuderoad.example",
                "dressage.example", "undo.example", "omega.example", "chat.example", "randomness.example",
                "strangerthings.example", "xxl.example"]
    for h in ordinary:
        if eng.term(h):
            fail(errors, f"term patterns match the ordinary host {h}: {eng.term(h)}")
    for frag_host, cat in [("porn.example", "adult"), ("my-porn.example", "adult"), ("x.PORNsite.example", "adult"),
                           ("sex.example", "adult"), ("casino-royal.example", "gambling"),
                           ("nudify.example", "nudify"), ("omegle.example", "anonchat")]:
        if cat not in eng.term(frag_host):
            fail(errors, f"{frag_host} should match the {cat} terms")
    if eng.term("sporn.example"):
        fail(errors, "sporn.example must not match: terms start a label")


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_PATH
    doc, errors, raw = load(path)
    if doc is not None:
        check_structure(doc, errors)
        if not errors:
            check_behaviour(doc, errors)
    for e in errors:
        print("FAIL:", e)
    if errors:
        print(f"{len(errors)} problem(s) in {path}")
        return 1
    print(f"ok: {path} ({len(raw)} bytes), {len(doc['brands'])} brands "
          f"({sum(1 for b in doc['brands'] if b.get('lure'))} lure), all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
