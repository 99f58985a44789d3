// Classification: the order of the tests is the design, so most cases here
// put a host where two tests disagree and check which one wins.
#include <random>

#include "core/build.h"
#include "helpers.h"

namespace vigrel::rules {
namespace {

using testing::Fixture;
using testing::LocalTime;
using testing::WithModes;
using testing::ZoneGuard;

// The expected verdict. allow and flag are separate because a flagged host still passes: a block
// is {false, false}, a flag {true, true} and a plain pass {true, false}.
struct Want {
  bool allow;
  bool flag;
  std::string category;
  std::string reason;  // empty: not checked
};

// known is a category handed to ClassifyProfile along with the host; empty means there is none. It
// lets a case claim csam or malware for a host that is in no list.
struct Case {
  std::string name;
  std::string host;
  Profile profile;
  std::string known;
  Want want;
};

// Category is compared even for a pass, so an allowed host must come back without one. A category
// mismatch also prints the reason, which tells which test won. These are EXPECTs, so one wrong
// case does not hide those after it.
void expectVerdict(const Verdict& v, const Want& w, const std::string& name) {
  EXPECT_EQ(v.allow, w.allow) << name;
  EXPECT_EQ(v.flag, w.flag) << name;
  EXPECT_EQ(v.category, w.category) << name << ": " << v.reason;
  if (!w.reason.empty()) {
    EXPECT_EQ(v.reason, w.reason) << name;
  }
  // An empty reason in want means unchecked, but a pass without a flag must still carry none; text
  // left over from an earlier test would show here.
  if (w.allow && !w.flag) {
    EXPECT_TRUE(v.reason.empty()) << name;
  }
}

// The cases lean on this preset's modes: adult, nudify, gambling, phishing and malware block,
// newdomain flags and social passes. Changing the preset changes their verdicts.
Profile adultPreset() { return PresetProfile("adult", "p", "P"); }

// Works on its own copy, so calls can be nested. A mode given here replaces the one the profile
// has or adds it, and the others stay as they were.
Profile with(Profile p, std::initializer_list<std::pair<const char*, const char*>> modes) {
  for (const auto& [c, m] : modes) p.modes[c] = m;
  return p;
}

// Replaces the whole allow list, so sites the profile already approved are gone from the copy.
Profile allowing(Profile p, std::vector<std::string> allow) {
  p.allow = std::move(allow);
  return p;
}

// Leaves the allow list alone. That is how pbskids.org can be in both lists of an under9 profile
// and show that the allow list wins.
Profile blocking(Profile p, std::vector<std::string> block) {
  p.block = std::move(block);
  return p;
}

const Want kAllowed{true, false, "", ""};

// A fixed instant: schedules are tested on their own below.
const WallTime kNow = FromUnixMillis(1'700'000'000'000);

// The tests form a chain in which a block ends the search, while a flag is held and later tests
// still run. The order pinned here is local names, csam, the allow list, bypass and VPN, the block
// list, allow-list-only, phishing, the known category, then curated lists and terms. Moving a step
// changes the verdict or the reason of hosts that two steps claim, so a new step needs a case
// where it disagrees with its neighbours.
TEST(ClassifyProfile, StepOrderWithTheEmbeddedList) {
  // Written out in full rather than taken from kReasonVPN, so that an edit to the wording fails
  // these cases.
  const std::string vpnReason = "VPN and proxy services would carry traffic around Lumivale Vigrel.";
  const std::string torReason = "Tor would carry traffic around Lumivale Vigrel.";
  // Setting vpn to allow does not lift this block, as dns.google shows; an entry in the profile's
  // allow list does.
  const std::string bypassReason = "This service would route traffic around Lumivale Vigrel.";
  // Lists match whole labels after case, outer spaces and the final dot are taken away. The entry
  // "games.EXAMPLE." therefore catches play.Games.example, but ample.example does not catch
  // sample.example. An entry with nothing left, such as " . ", must match no host; if it matched
  // as an empty suffix it would allow everything.
  const std::vector<Case> cases = {
      // Local names come first, before any list.
      {"bare name", "printer", blocking(adultPreset(), {"printer"}), "", kAllowed},
      {"dot local", "NAS.local.", blocking(adultPreset(), {"nas.local"}), "csam", kAllowed},
      {"reverse lookup", "1.0.168.192.in-addr.arpa", blocking(adultPreset(), {"arpa"}), "", kAllowed},
      {"empty", "  ", adultPreset(), "", kAllowed},
      // csam beats every allow.
      {"csam over allow list", "bad.example", allowing(adultPreset(), {"bad.example"}), "csam",
       {false, false, "csam", "This address is on the Internet Watch Foundation list of child sexual abuse material."}},
      // The allow list beats bypass, VPN and block lists; entries are normalised.
      {"allow over bypass", "dns.google", allowing(adultPreset(), {" DNS.Google. "}), "", kAllowed},
      {"allow covers subdomains", "x.nordvpn.com", allowing(adultPreset(), {"nordvpn.com"}), "", kAllowed},
      {"empty allow entry matches nothing", "dns.google", allowing(adultPreset(), {"", " . "}), "",
       {false, false, "bypass", bypassReason}},
      {"bypass", "dns.google", adultPreset(), "", {false, false, "bypass", bypassReason}},
      {"bypass: unfiltered DoH", "mozilla.cloudflare-dns.com", adultPreset(), "", {false, false, "bypass", bypassReason}},
      {"bypass: resolver's site", "one.one.one.one", adultPreset(), "", {false, false, "bypass", bypassReason}},
      {"bypass: brand domain", "8888.google", adultPreset(), "", {false, false, "bypass", bypassReason}},
      {"bypass subdomain", "a.dns.quad9.net", adultPreset(), "", {false, false, "bypass", bypassReason}},
      {"bypass not by suffix text", "xdns.quad9.net", adultPreset(), "", kAllowed},
      {"bypass ignores vpn allow", "dns.google", with(adultPreset(), {{"vpn", "allow"}}), "",
       {false, false, "bypass", bypassReason}},
      // VPN: anything but an explicit allow blocks.
      {"vpn domain, no mode", "nordvpn.com", adultPreset(), "", {false, false, "vpn", vpnReason}},
      {"vpn domain, flag mode", "www.nordvpn.com", with(adultPreset(), {{"vpn", "flag"}}), "",
       {false, false, "vpn", vpnReason}},
      {"vpn domain, schedule mode", "nordvpn.com", with(adultPreset(), {{"vpn", "schedule"}}), "",
       {false, false, "vpn", vpnReason}},
      {"vpn allowed", "nordvpn.com", with(adultPreset(), {{"vpn", "allow"}}), "", kAllowed},
      {"vpn brand word as label", "nordvpn.example", adultPreset(), "", {false, false, "vpn", vpnReason}},
      {"vpn brand word as top label", "example.nordvpn", adultPreset(), "", kAllowed},
      {"vpn brand word inside a label", "mynordvpn.example", adultPreset(), "", kAllowed},
      {"tor domain", "www.torproject.org", adultPreset(), "", {false, false, "vpn", torReason}},
      {"onion domain", "x.onion.ly", adultPreset(), "", {false, false, "vpn", torReason}},
      // VPN before the block list, block list before allow-list-only.
      {"vpn before block list", "nordvpn.com", blocking(adultPreset(), {"nordvpn.com"}), "",
       {false, false, "vpn", vpnReason}},
      {"block list", "play.Games.example", blocking(adultPreset(), {"games.EXAMPLE."}), "",
       {false, false, "custom", "A guardian blocked this site."}},
      {"block list is per label", "sample.example", blocking(adultPreset(), {"ample.example"}), "", kAllowed},
      // Allow-list-only: essentials pass on to the later tests.
      {"allowlist only", "news.example", PresetProfile("under9", "k", "K"), "",
       {false, false, "notallowed", "Only sites a guardian has approved can be opened on this profile."}},
      {"allowlist only, starter site", "www.khanacademy.org", PresetProfile("under9", "k", "K"), "", kAllowed},
      {"allowlist only, essential", "0.pool.ntp.org", PresetProfile("under9", "k", "K"), "", kAllowed},
      {"allowlist only, essential then known", "time.windows.com", PresetProfile("under9", "k", "K"), "malware",
       {false, false, "malware", "This site spreads malware or controls infected devices."}},
      {"allow list before block list", "pbskids.org", blocking(PresetProfile("under9", "k", "K"), {"pbskids.org"}),
       "", kAllowed},
      // Phishing tests.
      {"punycode blocked", "xn--pple-43d.com", adultPreset(), "",
       {false, false, "phishing", "The address uses look-alike characters (punycode)."}},
      {"punycode in a later label", "www.xn--80ak6aa92e.com", adultPreset(), "",
       {false, false, "phishing", "The address uses look-alike characters (punycode)."}},
      {"punycode flagged", "xn--pple-43d.com", with(adultPreset(), {{"phishing", "flag"}}), "",
       {true, true, "phishing", "The address uses look-alike characters (punycode)."}},
      {"punycode flag, later block wins", "xn--abc.porn.example", with(adultPreset(), {{"phishing", "flag"}}), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"punycode, phishing allowed", "xn--pple-43d.com", with(adultPreset(), {{"phishing", "allow"}}), "", kAllowed},
      {"punycode, phishing mode missing", "xn--pple-43d.com", WithModes({{"adult", "block"}}), "", kAllowed},
      {"brand key as label", "paypal-help.example", adultPreset(), "",
       {false, false, "phishing", "The address imitates PayPal but is not one of its domains."}},
      {"brand look-alike", "paypa1.example", adultPreset(), "",
       {false, false, "phishing", "The address is made to look like PayPal but is not one of its domains."}},
      {"brand look-alike flagged", "paypa1.example", with(adultPreset(), {{"phishing", "flag"}}), "",
       {true, true, "phishing", "The address is made to look like PayPal but is not one of its domains."}},
      {"brand's own domain", "www.paypal.com", adultPreset(), "", kAllowed},
      {"brand's country domain", "paypal.co.uk", adultPreset(), "", kAllowed},
      // Addresses stop at the phishing tests, unless phishing is allowed.
      {"ipv4 literal", "192.0.2.1", adultPreset(), "malware", kAllowed},
      {"ipv6 literal", "::ffff:192.0.2.1", adultPreset(), "malware", kAllowed},
      {"ipv4 literal, phishing allowed", "192.0.2.1", with(adultPreset(), {{"phishing", "allow"}}), "malware",
       {false, false, "malware", "This site spreads malware or controls infected devices."}},
      {"not an address: leading zero", "192.0.2.01", adultPreset(), "malware",
       {false, false, "malware", "This site spreads malware or controls infected devices."}},
      // Known category.
      {"known category, generic reason", "news.example", with(adultPreset(), {{"social", "block"}}), "social",
       {false, false, "social", "This site is in the social category."}},
      {"known category, allowed mode", "news.example", adultPreset(), "social", kAllowed},
      {"known category flagged", "fresh.example", adultPreset(), "newdomain",
       {true, true, "newdomain", "This domain was registered in the last 30 days. Most scam sites are this new."}},
      {"known category unknown to the list", "x.example", with(adultPreset(), {{"odd", "block"}}), "odd",
       {false, false, "odd", "This site is in the odd category."}},
      // Two flags: the earlier one is kept.
      {"punycode flag before known flag", "xn--pple-43d.com", with(adultPreset(), {{"phishing", "flag"}}),
       "newdomain", {true, true, "phishing", "The address uses look-alike characters (punycode)."}},
      {"flag, then known block", "xn--pple-43d.com", with(adultPreset(), {{"phishing", "flag"}}), "malware",
       {false, false, "malware", "This site spreads malware or controls infected devices."}},
      // Curated lists and terms.
      {"listed, blocked", "www.facebook.com", with(adultPreset(), {{"social", "block"}}), "",
       {false, false, "social", "This site is in the social category."}},
      {"listed, allowed", "www.facebook.com", adultPreset(), "", kAllowed},
      {"listed, allowed, but a term blocks", "porn.facebook.com", adultPreset(), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"listed nudify", "clothoff.io", adultPreset(), "",
       {false, false, "nudify", "This service makes nude images of real people without their consent."}},
      {"listed flag, then term block", "porn.facebook.com", with(adultPreset(), {{"social", "flag"}}), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"listed flag kept", "www.facebook.com", with(adultPreset(), {{"social", "flag"}}), "",
       {true, true, "social", "This site is in the social category."}},
      {"term: nudify before adult", "undress-porn.example", adultPreset(), "",
       {false, false, "nudify", "This service makes nude images of real people without their consent."}},
      {"term: anonchat allowed, then adult", "omegle-porn.example", adultPreset(), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"term flag then term block", "omegle-casino.example", with(adultPreset(), {{"anonchat", "flag"}}), "",
       {false, false, "gambling", "This site is in the gambling category."}},
      {"term flag kept", "omegle.example", with(adultPreset(), {{"anonchat", "flag"}}), "",
       {true, true, "anonchat", "This site connects you to random strangers."}},
      {"term must start a label", "sporn.example", adultPreset(), "", kAllowed},
      {"term fragment is a pattern", "sexton.example", adultPreset(), "", kAllowed},
      {"term case does not matter", "X.PORNsite.example", adultPreset(), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"gambling switched off", "casino.example", with(adultPreset(), {{"gambling", "allow"}}), "", kAllowed},
      {"term matched through case folding", "\xC5\xBF" "ex.example", adultPreset(), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"term after a hyphen deep in the name", "a.b.free-xxx-videos.example", adultPreset(), "",
       {false, false, "adult", "This site is in the adult category."}},
      {"plain allow", "www.wikipedia.org", adultPreset(), "", kAllowed},
  };
  for (const auto& c : cases) expectVerdict(ClassifyProfile(c.host, kNow, c.known, c.profile), c.want, c.name);
}

// Uses the overload that takes its tables as an argument. The small list holds overlaps the cases
// need, such as a domain and its subdomain in different categories.
TEST(ClassifyProfile, StepOrderWithASmallList) {
  const Tables& t = Fixture();
  // Social is left out because a category without a mode is not acted on: a social match passes
  // unless a case adds the mode.
  const Profile base = WithModes({{"phishing", "block"}, {"adult", "block"}, {"piracy", "block"}});
  // Has no known category; the loop passes an empty one, so each verdict comes from the host, the
  // profile and the tables.
  struct FixtureCase {
    std::string name;
    std::string host;
    Profile profile;
    Want want;
  };
  const std::vector<FixtureCase> cases = {
      {"exception beats terms", "porn.exempt.example", base, kAllowed},
      {"block list before exceptions", "exempt.example", blocking(base, {"exempt.example"}),
       {false, false, "custom", "A guardian blocked this site."}},
      {"bypass before exceptions", "dns.example", base, {false, false, "bypass", ""}},
      {"the more specific list decides", "www.sub.mixed.example", base, kAllowed},
      {"the general list", "www.mixed.example", base, {false, false, "piracy", "This site is in the piracy category."}},
      {"a more specific flag stops the list search", "sub.mixed.example", with(base, {{"social", "flag"}}),
       {true, true, "social", "This site is in the social category."}},
      {"fixture vpn domain with onion", "onion.example", base, {false, false, "vpn", std::string(kReasonTor)}},
      {"fixture vpn brand word", "a.tunnelvpn.example", base, {false, false, "vpn", std::string(kReasonVPN)}},
      {"vpn brand word is a whole label", "x.tunnelvpn-a.example", base, kAllowed},
      {"vpn brand word with a hyphen", "hyper-vpn.example", base, {false, false, "vpn", std::string(kReasonVPN)}},
      {"vpn brand word with a hyphen as the top label", "a.hyper-vpn", base, kAllowed},
      {"vpn brand word after a hyphenated label", "a-b.tunnelvpn.example", base,
       {false, false, "vpn", std::string(kReasonVPN)}},
      {"allowlist only, essential subdomain", "a.essential.example",
       [&] {
         // None of the helpers sets allowlist_only, so a lambda called on the spot changes a copy
         // and leaves base as it is for the other cases.
         Profile p = base;
         p.allowlist_only = true;
         return p;
       }(),
       kAllowed},
      {"a bare top-level label is never looked up in lists", "x.tld", base, kAllowed},
  };
  for (const auto& c : cases) expectVerdict(ClassifyProfile(t, c.host, kNow, "", c.profile), c.want, c.name);
}

// Fragments whose first byte cannot be read off the text are always
// tried; plain ones let hosts without a possible start skip the patterns.
TEST(ClassifyProfile, TermsWithAnyFragmentSyntax) {
  std::string doc(testing::kFixtureList);
  // Must occur in the fixture text exactly as written here: otherwise find returns npos and
  // replace throws std::out_of_range.
  const std::string plain = R"("gambling": ["casino"])";
  // An alternation, an optional letter and a character class, none with a fixed first byte. b?et
  // can start with b or with e, so both my-bet.example and et.example are hits.
  doc.replace(doc.find(plain), plain.size(), R"("gambling": ["(c|k)asino", "b?et", "[0-9]x"])");
  auto t = BuildTables(doc);
  ASSERT_TRUE(t) << t.error().message();
  // These fragments turn the shortcut off for the edited tables, while the unedited fixture keeps
  // it on. The flag thus follows from the terms in the list.
  EXPECT_FALSE((*t)->term_starts_known);
  EXPECT_TRUE(Fixture().term_starts_known);
  const Profile p = WithModes({{"gambling", "block"}, {"adult", "block"}});
  // A term can begin at the start of any label or after a hyphen, which is where bet stands in
  // my-bet.example.
  for (const char* h : {"kasino.example", "x.casino.example", "et.example", "my-bet.example", "7x.example"}) {
    EXPECT_EQ(ClassifyProfile(**t, h, kNow, "", p).category, "gambling") << h;
  }
  // Unusual syntax does not loosen the rule on position. In okasino.example the term comes after
  // an o, and xx.example has no digit before an x.
  for (const char* h : {"okasino.example", "xx.example"}) EXPECT_TRUE(ClassifyProfile(**t, h, kNow, "", p).allow) << h;
  // Terms of the other categories in the same tables still match.
  EXPECT_EQ(ClassifyProfile(**t, "porn.example", kNow, "", p).category, "adult");
}

// Skipping the patterns for hosts without a possible term start must never
// change a verdict.
TEST(ClassifyProfile, TermShortcutAgreesWithThePatterns) {
  // Two builds of the same rules, because clearing the flag on a shared one would compare the slow
  // path with itself. Apart from that flag the tables are equal, so a different verdict can only
  // come from the shortcut.
  auto fast = BuildTables(EmbeddedRules());
  auto slow = BuildTables(EmbeddedRules());
  ASSERT_TRUE(fast && slow);
  // If the flag were already false here, both sides would run the patterns and agree without
  // testing anything.
  ASSERT_TRUE((*fast)->term_starts_known);
  (*slow)->term_starts_known = false;
  // Whole terms, halves of words and single letters, so that joining them makes a term or just
  // misses one. The bytes C5 BF are the long s, U+017F, which case folding turns into s; the
  // shortcut has to accept it as a possible start of sex.
  const std::vector<std::string> pieces = {"porn", "xxx", "sex", "casino", "1xbet", "undress", "omegle", "talk",
                                           "to", "stranger", "remove", "cloth", "x", "s", "\xC5\xBF", "bet365",
                                           "nudif", "a", "video", "chat", "random", "e", "ex", "o", "c",
                                           "u", "n", "ome", "tv", "po", "ker"};
  const Profile p = PresetProfile("9to12", "k", "K");
  // The seed is fixed and the output of std::mt19937 is set by the standard. Taking remainders
  // instead of using a distribution keeps the hosts the same on every library.
  std::mt19937 rng(7);
  int blocked = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string h;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int j = 0; j < n; ++j) {
      // Indexes the three characters of the literal: a dot two times in three and a hyphen
      // otherwise. A term may start after either.
      if (j) h += "..-"[rng() % 3];
      h += pieces[rng() % pieces.size()];
      if (rng() % 2) h += pieces[rng() % pieces.size()];
    }
    // One host in four ends in .s, so that even the top label begins with a letter that can start
    // a term.
    h += rng() % 4 ? ".example" : ".s";
    Verdict a = ClassifyProfile(**fast, h, kNow, "", p);
    Verdict b = ClassifyProfile(**slow, h, kNow, "", p);
    // Stops at the first host on which the two disagree and prints it; the fixed seed brings the
    // same host up again on the next run.
    ASSERT_EQ(a.allow, b.allow) << h;
    ASSERT_EQ(a.category, b.category) << h;
    blocked += !a.allow;
  }
  // Agreement on passes alone would say little about terms, so more than a quarter of the 4000
  // hosts must be blocked.
  EXPECT_GT(blocked, 1000);
}

TEST(ClassifyProfile, ScheduledCategoriesFollowTheirWindows) {
  // Windows are compared with the local time of day, so the zone is pinned before the two instants
  // are made.
  ZoneGuard zone("UTC");
  Profile p = PresetProfile("13to15", "teen", "Teen");
  // 2024-01-01 is a Monday; social is open 15:30-21:00 on weekdays.
  const WallTime closed = LocalTime(2024, 1, 1, 10, 0);
  // Both instants are on the same Monday, and 16:00 is inside the window while 10:00 is before it.
  // Only the time of day can change the verdict.
  const WallTime open = LocalTime(2024, 1, 1, 16, 0);
  // A closed schedule blocks with its own reason, not the general one for social, so the user
  // learns that the site opens at other times.
  expectVerdict(ClassifyProfile("www.instagram.com", closed, "", p),
                {false, false, "social", "This category is allowed only at set times, and now isn't one of them."},
                "outside");
  expectVerdict(ClassifyProfile("www.instagram.com", open, "", p), kAllowed, "inside");
  // Known categories are scheduled the same way.
  expectVerdict(ClassifyProfile("new.example", open, "social", p), kAllowed, "known inside");
  // A scheduled category without windows is always closed.
  p.windows.erase("social");
  // The mode is still schedule after the erase, so the instant that passed above is now blocked.
  // Reading a lack of windows as no limit would open the category instead.
  expectVerdict(ClassifyProfile("www.instagram.com", open, "", p),
                {false, false, "social", std::string(kReasonSchedule)}, "no windows");
  // Windows that can never match leave it closed too.
  p.windows["social"] = {{{1}, "16:00", "16:00"}, {{1}, "9:00", "23:00"}};
  // Both windows name day 1, Monday, and seem to reach 16:00. The first starts and ends at the
  // same minute and so holds no time; the second has 9:00 without its leading zero. A window that
  // cannot be used must not count as open.
  expectVerdict(ClassifyProfile("www.instagram.com", open, "", p),
                {false, false, "social", std::string(kReasonSchedule)}, "unusable windows");
}

TEST(ClassifyProfile, ZeroTimeMeansNow) {
  // A window around the whole week is open now, whatever now is.
  Profile p = WithModes({{"social", "schedule"}});
  // The second window runs from 23:59 over midnight to 00:00 and covers the minute the first
  // leaves out. Without it the test would fail when run in the last minute of a day.
  p.windows["social"] = {{{0, 1, 2, 3, 4, 5, 6}, "00:00", "23:59"}, {{0, 1, 2, 3, 4, 5, 6}, "23:59", "00:00"}};
  expectVerdict(ClassifyProfile("www.instagram.com", WallTime{}, "", p), kAllowed, "now");
}

// decide turns the mode of one category into the result of a step. decided is true for block, flag
// and a closed schedule; for allow, a missing mode or an unknown spelling it is false, and the
// category has no say.
TEST(Decide, AppliesTheModeExactly) {
  // The categories are made up: decide needs only their modes in the profile, not an entry in a
  // list.
  const Profile p = WithModes({{"a", "block"}, {"b", "flag"}, {"c", "Block"}, {"d", "schedule"}, {"e", "allow"}});
  Decision d = decide("a", kNow, "why", p);
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.verdict.allow);
  EXPECT_EQ(d.verdict.category, "a");
  EXPECT_EQ(d.verdict.reason, "why");
  d = decide("b", kNow, "why", p);
  EXPECT_TRUE(d.decided && d.verdict.allow && d.verdict.flag);
  EXPECT_FALSE(decide("c", kNow, "why", p).decided) << "modes compare exactly";
  EXPECT_FALSE(decide("e", kNow, "why", p).decided);
  EXPECT_FALSE(decide("missing", kNow, "why", p).decided);
  // Category d has no windows, so its schedule is closed whatever the time, and the reason passed
  // in gives way to kReasonSchedule.
  d = decide("d", kNow, "why", p);
  EXPECT_TRUE(d.decided);
  EXPECT_FALSE(d.verdict.allow);
  EXPECT_EQ(d.verdict.reason, kReasonSchedule);
}

TEST(Classify, UsesTheDefaultProfileOfTheSettings) {
  // One Settings object is changed step by step, and the same hosts are asked about before and
  // after, so a new verdict comes from the switch just turned.
  Settings s = DefaultSettings();
  EXPECT_FALSE(Classify("casino.example", s).allow);
  EXPECT_FALSE(Classify("nordvpn.com", s).allow);
  s.gambling = false;
  s.vpn = false;
  EXPECT_TRUE(Classify("casino.example", s).allow);
  EXPECT_TRUE(Classify("nordvpn.com", s).allow);
  // The label porn would be blocked as an adult term, but an allow entry covers the names under it
  // and is tested earlier.
  s.allow = {"porn.example"};
  EXPECT_TRUE(Classify("www.porn.example", s).allow);
  // Switches the defaults do not name stay as the adult preset has them.
  EXPECT_FALSE(Classify("clothoff.io", s).allow);
}

TEST(IsLocal, PrivateNamesAndSearchDomains) {
  // Search domains are normalised as hosts are, so the first becomes corp.example.com. The second
  // stays a single label and is left out; otherwise every name ending in .office would count as
  // local.
  const std::vector<std::string> search = {" Corp.Example.COM. ", "office"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"printer", true},
      {"", false},
      {" ", false},
      {"nas.lan", true},
      {"x.home.arpa", true},
      {"home.arpa", true},
      {"4.3.2.10.in-addr.arpa", true},
      {"1.16.172.in-addr.arpa", true},
      {"1.31.172.in-addr.arpa", true},
      {"1.15.172.in-addr.arpa", false},
      {"1.32.172.in-addr.arpa", false},
      {"1.0.0.d.f.ip6.arpa", true},
      {"FILES.corp.example.com.", true},
      {"corp.example.com", true},
      {"xcorp.example.com", false},
      {"pc.office", false},  // a single-label search domain is ignored
      {"www.example.com", false},
  };
  // An empty host is not local here, although ClassifyProfile lets a blank one pass, so callers
  // cannot take one answer for the other.
  for (const auto& [h, want] : cases) EXPECT_EQ(IsLocal(h, search), want) << h;
}

TEST(IsEssential, MatchesEssentialHostsAndNamesUnderThem) {
  EXPECT_TRUE(IsEssential("lumivale.com"));
  EXPECT_TRUE(IsEssential("api.lumivale.com"));
  EXPECT_TRUE(IsEssential("Time.Windows.com."));
  // The same ending is not enough: a dot must come before the entry. Nor does an entry cover its
  // parent, so com stays outside.
  EXPECT_FALSE(IsEssential("xlumivale.com"));
  EXPECT_FALSE(IsEssential("com"));
}

// vpnVerdict judges whether a host matches, while vpnBlock builds the block for a host already
// judged. That is why vpnBlock returns a block even for x.
TEST(VPN, VerdictAndReasons) {
  EXPECT_TRUE(vpnVerdict("nordvpn.com").found);
  EXPECT_TRUE(vpnVerdict("a.b.surfshark.example").found);
  // A brand word counts as a whole label, but not as the last one: surfshark matches in
  // a.b.surfshark.example and not here.
  EXPECT_FALSE(vpnVerdict("example.surfshark").found);
  EXPECT_FALSE(vpnVerdict("www.example.com").found);
  // The reason is chosen by text anywhere in the host, so tor2web and onion count inside a longer
  // label. The bare word tor is not enough, and tor.example gets the general VPN reason.
  EXPECT_EQ(vpnBlock("mytor2web.example").reason, kReasonTor);
  EXPECT_EQ(vpnBlock("onionsoup.example").reason, kReasonTor);
  EXPECT_EQ(vpnBlock("tor.example").reason, kReasonVPN);
  EXPECT_EQ(vpnBlock("x").category, "vpn");
  EXPECT_FALSE(vpnBlock("x").allow);
}

}  // namespace
}  // namespace vigrel::rules
