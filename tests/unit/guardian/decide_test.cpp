/*
 * Checks how a guardian's policy and the ordinary filter together decide whether a device may
 * reach a host. The fixtures give DecideWith the policy, the device's allow list, the time, the
 * always-reachable hosts and a callback that asks the filter with the allow list DecideWith worked
 * out. One fixture uses a fake filter that records its calls, the other the real classifier. The
 * tests pin the order: allowances, pause, block list, filter, then time limits, with csam
 * overriding the allowances. Other tests call the helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "guardian/guardian.h"

using namespace vigrel;
using namespace vigrel::guardian;
using namespace std::chrono;

namespace {

using List = std::vector<std::string>;

rules::Verdict block(std::string category) {
  rules::Verdict v;
  v.allow = false;
  v.category = std::move(category);
  v.reason = "filter reason";
  return v;
}

// The ordinary filter: blocks what it is told to and remembers what it was
// asked with. Like the real filter, it lets its allow list through unless the
// host is csam.
struct FakeFilter {
  std::map<std::string, rules::Verdict> verdicts;
  // Lets a test show that a host was decided before the filter was asked.
  int calls = 0;
  List last_allow;

  rules::Verdict operator()(const std::string& host, const List& allow) {
    ++calls;
    last_allow = allow;
    auto it = verdicts.find(host);
    // csam is looked at before the allow list; the other order would let an allowed host through
    // and hide the case the csam tests look for.
    if (it != verdicts.end() && it->second.category == "csam") return it->second;
    if (suffix(host, allow)) return rules::AllowVerdict;
    return it == verdicts.end() ? rules::AllowVerdict : it->second;
  }
};

class DecideTest : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeFilter filter;
  List device_allow{"Kids.Example"};
  List always{"api.lumivale.test"};

  std::int64_t at(seconds from_now) { return UnixMillis(clock.Now() + from_now); }

  rules::Verdict decide(const Policy* p, const std::string& host) {
    // The fake looks names up as plain map keys, so the host is normalised before it gets there
    // and the keys in verdicts have to be in normal form.
    return DecideWith(p, host, device_allow, clock.Now(), always,
                      [&](const List& allow) { return filter(rules::Normalize(host), allow); });
  }
};

void expectAllowed(const rules::Verdict& v) {
  EXPECT_TRUE(v.allow);
  EXPECT_FALSE(v.flag);
  EXPECT_EQ(v.category, "");
  EXPECT_EQ(v.reason, "");
}

void expectBlocked(const rules::Verdict& v, std::string_view category, std::string_view reason) {
  EXPECT_FALSE(v.allow);
  EXPECT_FALSE(v.flag);
  EXPECT_EQ(v.category, category);
  EXPECT_EQ(v.reason, reason);
}

// The policy pauses the device and blocks these names too, so an allowed result shows that the
// check for trivial hosts comes first. calls staying 0 shows that the filter is skipped as well.
TEST_F(DecideTest, TrivialHostsNeverReachTheGuardianOrTheFilter) {
  Policy p;
  p.pause = Pause{"bedtime", "", std::nullopt};
  p.block = {"local", "arpa", "printer"};
  for (std::string host : {"", "printer", "PRINTER.", "nas.local", "4.3.2.1.in-addr.arpa"}) {
    SCOPED_TRACE(host);
    expectAllowed(decide(&p, host));
    expectAllowed(decide(nullptr, host));
  }
  EXPECT_EQ(filter.calls, 0);
}

TEST_F(DecideTest, WithoutPolicyTheFilterDecidesWithTheDeviceAllowList) {
  filter.verdicts["adult.example"] = block("adult");
  rules::Verdict flagged{true, true, "newdomain", "new"};
  filter.verdicts["new.example"] = flagged;

  auto v = decide(nullptr, "Adult.Example.");
  EXPECT_EQ(v.category, "adult");
  // With no policy the device list goes to the filter as written, still in mixed case, and without
  // the always entry.
  EXPECT_EQ(filter.last_allow, device_allow);
  EXPECT_TRUE(decide(nullptr, "new.example").flag);
  // The account server stays reachable whatever the filter says of it.
  filter.verdicts["api.lumivale.test"] = block("custom");
  expectAllowed(decide(nullptr, "api.lumivale.test"));
}

TEST_F(DecideTest, PausePreemptsTheFilterUntilItEnds) {
  Policy p;
  p.pause = Pause{"", "", at(60s)};
  filter.verdicts["adult.example"] = block("adult");

  expectBlocked(decide(&p, "www.example"), "paused",
                "Your guardian paused the internet on this device.");
  expectBlocked(decide(&p, "adult.example"), "paused",
                "Your guardian paused the internet on this device.");
  EXPECT_EQ(filter.calls, 0);

  // The account server and the guardian's essential hosts keep working.
  p.essential = {"school.example"};
  expectAllowed(decide(&p, "api.lumivale.test"));
  expectAllowed(decide(&p, "portal.school.example"));
  // So does the device's own allow list.
  expectAllowed(decide(&p, "kids.example"));

  // An empty reason gets the standard sentence; a given one is shown as it is.
  p.pause->reason = "Dinner time.";
  expectBlocked(decide(&p, "www.example"), "paused", "Dinner time.");

  clock.Advance(59999ms);
  EXPECT_FALSE(decide(&p, "www.example").allow);
  clock.Advance(1ms);  // the end is reached exactly at until
  expectAllowed(decide(&p, "www.example"));
  EXPECT_EQ(decide(&p, "adult.example").category, "adult");

  // This turns the pause that had just run out into one without an end, so it still holds a year
  // later.
  p.pause->until.reset();  // no end: until the guardian lifts it
  clock.Advance(hours(24 * 365));
  EXPECT_EQ(decide(&p, "www.example").category, "paused");
}

TEST_F(DecideTest, GuardianBlockList) {
  Policy p;
  p.block = {"Games.Example."};
  for (std::string host : {"games.example", "www.games.example", "GAMES.example"}) {
    SCOPED_TRACE(host);
    expectBlocked(decide(&p, host), "custom", "Blocked by your guardian.");
  }
  expectAllowed(decide(&p, "minigames.example"));
  EXPECT_EQ(filter.calls, 1);  // only the host that passed the block list
}

TEST_F(DecideTest, GrantsComeBeforePauseAndBlocksAndExpire) {
  Policy p;
  p.pause = Pause{"", "", std::nullopt};
  p.block = {"games.example"};
  p.grants = {{"Games.Example", at(30s)}, {"homework.example", std::nullopt}};

  expectAllowed(decide(&p, "www.games.example"));
  expectAllowed(decide(&p, "homework.example"));

  clock.Advance(30s);
  EXPECT_EQ(decide(&p, "www.games.example").category, "paused");
  p.pause.reset();
  EXPECT_EQ(decide(&p, "www.games.example").category, "custom");
  expectAllowed(decide(&p, "homework.example"));
}

TEST_F(DecideTest, FilterSeesTheEffectiveAllowList) {
  Policy p;
  p.grants = {{"kids.example.", at(-1s)}, {"Live.Example", std::nullopt}};
  filter.verdicts["kids.example"] = block("social");

  // The expired grant took the device's own entry away with it.
  auto v = decide(&p, "kids.example");
  EXPECT_EQ(v.category, "social");
  // The list holds the live grant in normal form, and neither the expired kids.example nor the
  // always entry.
  EXPECT_EQ(filter.last_allow, (List{"live.example"}));
}

// Removal compares normalised names: a.example removes A.example, and c.example removes the entry
// written with a trailing dot. d.example has both an expired and a live grant, and the live one
// saves the entry.
TEST(EffectiveAllow, ExpiredGrantsRemoveEntriesUnlessAlsoLive) {
  FakeClock clock;
  auto now = clock.Now();
  auto ms = [&](seconds d) { return UnixMillis(now + d); };
  List allow{"A.example", "b.example", "c.example.", "d.example"};
  Policy p;
  p.grants = {
      {"a.example", ms(-5s)},         // expired: removes A.example
      {"c.example", ms(0s)},          // expired at exactly now
      {"d.example", ms(-5s)},         // expired, but also live below
      {"D.Example", std::nullopt},    // live, no end
      {"e.example", ms(1s)},          // live until later
  };
  auto got = effectiveAllow(&p, allow, now);
  // Surviving device entries stay as written, in order; live grants follow
  // normalised (a host may then appear twice).
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "b.example");
  EXPECT_EQ(got[1], "d.example");
  List live(got.begin() + 2, got.end());
  // Sorted because the order of the live grants among themselves is not part of what is checked.
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (List{"d.example", "e.example"}));

  EXPECT_EQ(effectiveAllow(nullptr, allow, now), allow);
}

// adultvideo.example is both blocked by the filter and out of video time. The filter's verdict
// stands, so the reported category is adult and not limit. The limit applies to m.tube.example,
// which the filter lets through; an empty message in restrict gives the standard one with the
// category name in it.
TEST_F(DecideTest, FilterBlockKeepsItsCategoryOverATimeLimit) {
  Policy p;
  p.time_hosts = {{"video", {"tube.example", "adultvideo.example"}}};
  p.restrict = {{"video", ""}};
  filter.verdicts["adultvideo.example"] = block("adult");

  auto v = decide(&p, "adultvideo.example");
  EXPECT_EQ(v.category, "adult");
  EXPECT_EQ(v.reason, "filter reason");
  expectBlocked(decide(&p, "m.tube.example"), "limit", "Time for video is up for now.");
}

// The order of restrict decides, not that of time_hosts: missing has no hosts and is passed over,
// then social matches play.example before games is reached.
TEST_F(DecideTest, TimeLimitsFirstMatchingRestrictionDecides) {
  Policy p;
  p.time_hosts = {{"games", {"play.example"}}, {"social", {"play.example", "chat.example"}},
                  {"video", {"tube.example"}}};
  p.restrict = {{"missing", "never"}, {"social", "Social media is done for today."}, {"games", ""}};

  expectBlocked(decide(&p, "play.example"), "limit", "Social media is done for today.");
  expectBlocked(decide(&p, "chat.example"), "limit", "Social media is done for today.");
  // Listed under a category whose time is not up: allowed.
  expectAllowed(decide(&p, "tube.example"));
  // Live grants and essential hosts are exempt from limits.
  p.essential = {"chat.example"};
  p.grants = {{"play.example", std::nullopt}};
  expectAllowed(decide(&p, "chat.example"));
  expectAllowed(decide(&p, "play.example"));
}

TEST_F(DecideTest, FlaggedLookupStaysFlaggedUnderAPolicy) {
  Policy p;
  p.version = "1";
  // Allowed and flagged at once: the policy must pass on the filter's verdict whole and not reduce
  // it to a plain allow.
  rules::Verdict flagged{true, true, "newdomain", "new"};
  filter.verdicts["fresh.example"] = flagged;
  auto v = decide(&p, "fresh.example");
  EXPECT_TRUE(v.allow);
  EXPECT_TRUE(v.flag);
  EXPECT_EQ(v.category, "newdomain");
}

TEST_F(DecideTest, CsamBeatsEveryGuardianAllowance) {
  Policy p;
  // Without an allowance a host would be paused under this policy, so an allowed result has to
  // come from the allowance being tried.
  p.pause = Pause{"", "", std::nullopt};
  p.essential = {"essential.example"};
  p.grants = {{"granted.example", std::nullopt}};
  device_allow = {"allowed.example"};
  always = {"always.example"};

  struct Case {
    const Policy* policy;
    std::string host;
  } cases[] = {
      {&p, "always.example"},    {nullptr, "always.example"},  {&p, "essential.example"},
      {&p, "granted.example"},   {&p, "allowed.example"},      {nullptr, "allowed.example"},
  };
  // Each row is tried with two filter verdicts: csam must stand, adult must give way to the
  // allowance. The nullptr rows show that the always list and the device list work without a
  // policy too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    filter.verdicts[c.host] = block("csam");
    auto v = decide(c.policy, c.host);
    EXPECT_FALSE(v.allow);
    EXPECT_EQ(v.category, "csam");
    // Any other filter block does not overrule the guardian's allowance.
    filter.verdicts[c.host] = block("adult");
    expectAllowed(decide(c.policy, c.host));
  }
}

TEST(Suffix, MatchesNormalisedEntriesOnLabelBoundaries) {
  // The first three entries are empty once normalised and must be skipped; taken as a suffix, an
  // empty entry would match any host. The others check case, the trailing dot and surrounding
  // blanks.
  List list{"", "  ", ".", "Ample.Example.", " tv.example\t"};
  EXPECT_TRUE(suffix("ample.example", list));
  EXPECT_TRUE(suffix("www.ample.example", list));
  EXPECT_FALSE(suffix("sample.example", list));
  EXPECT_TRUE(suffix("tv.example", list));
  EXPECT_FALSE(suffix("example", list));
  EXPECT_FALSE(suffix("", list));  // empty entries match nothing
}

TEST(Trivial, Cases) {
  for (std::string h : {"", "localhost", "nas.local", "x.arpa"}) EXPECT_TRUE(trivial(h)) << h;
  // local and arpa count only as the whole last label: local.example has it first, and x.notlocal
  // has it as part of a longer label.
  for (std::string h : {"a.example", "local.example", "arpa.example", "x.notlocal"}) {
    EXPECT_FALSE(trivial(h)) << h;
  }
}

TEST(TimeCategory, FirstCategoryInByteOrder) {
  Policy p;
  p.time_hosts = {{"video", {"both.example"}}, {"games", {"Both.Example"}},
                  {"Zed", {"upper.example"}}, {"apps", {"upper.example"}}};
  EXPECT_EQ(TimeCategory(&p, "www.both.example"), "games");
  EXPECT_EQ(TimeCategory(&p, "upper.example"), "Zed");  // "Z" sorts before "a"
  EXPECT_EQ(TimeCategory(&p, "other.example"), std::nullopt);
  EXPECT_EQ(TimeCategory(nullptr, "both.example"), std::nullopt);
}

// A lookup counts under a time category if one lists the host, otherwise under other, or not at
// all when the host is essential, always reachable, trivial or background.
TEST(UsageCategory, WhatCounts) {
  Policy p;
  p.time_hosts = {{"video", {"tube.example", "googleapis.com"}}};
  p.essential = {"school.example"};
  List always{"api.lumivale.test"};
  struct Case {
    const Policy* policy;
    std::string host;
    std::optional<std::string> want;
  } cases[] = {
      {&p, "www.tube.example", "video"},
      {&p, "storage.googleapis.com", "video"},  // a time category wins over background
      {&p, "news.example", "other"},
      {nullptr, "news.example", "other"},
      {&p, "school.example", std::nullopt},
      {nullptr, "school.example", "other"},  // essential only with a policy
      {&p, "API.lumivale.test.", std::nullopt},
      {&p, "printer", std::nullopt},
      {&p, "nas.local", std::nullopt},
      {&p, "update.windowsupdate.com", std::nullopt},
      {&p, "ocsp.example", std::nullopt},
      {&p, "crl.example", std::nullopt},
      {&p, "_dmarc.example", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsageCategory(c.policy, c.host, always), c.want) << c.host;
  }
}

TEST(Background, Domains) {
  // Three ways to count as background: a known domain or a name below it, a first label that is
  // ocsp or crl, and a first label starting with an underscore.
  for (std::string h : {"gateway.icloud.com", "WindowsUpdate.com.", "connectivitycheck.gstatic.com",
                        "pool.ntp.org", "r3.o.lencr.org", "a1.akamaiedge.net", "flathub.org",
                        "firefox.com", "ocsp.anything.example", "crl.anything.example",
                        "_ldap._tcp.example"}) {
    EXPECT_TRUE(Background(h)) << h;
  }
  // ocsp has to be the whole first label, so xocsp.example and ocsp-example.com do not count.
  for (std::string h : {"anything.example", "notapple.com", "mozilla.org.example", "xocsp.example",
                        "ocsp-example.com", "google.com"}) {
    EXPECT_FALSE(Background(h)) << h;
  }
}

TEST(UninstallAllowed, StrictlyBeforeTheEnd) {
  FakeClock clock;
  Policy p;
  EXPECT_EQ(UninstallAllowed(&p, clock.Now()), std::nullopt);
  EXPECT_EQ(UninstallAllowed(nullptr, clock.Now()), std::nullopt);
  // One millisecond of permission: at the current time the end itself is returned, and once the
  // clock reaches it the result is empty.
  auto end = UnixMillis(clock.Now()) + 1;
  p.uninstall_allowed_until = end;
  EXPECT_EQ(UninstallAllowed(&p, clock.Now()), end);
  clock.Advance(1ms);
  EXPECT_EQ(UninstallAllowed(&p, clock.Now()), std::nullopt);
}

}  // namespace

namespace {

// The guardian around the real filter, as the agent wires it: the filter is
// ClassifyProfile with the profile's allow list replaced by the given one.
class WithRealFilter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(rules::Load()); }

  FakeClock clock;
  rules::Profile profile = [] {
    rules::Profile p;
    p.modes = {{"adult", "block"}, {"phishing", "block"}};
    p.allow = {"kids.example"};
    return p;
  }();
  std::map<std::string, std::string> known;  // what threat intelligence says
  List always{"api.lumivale.test"};

  // The callback changes a copy of the profile. Writing the worked-out list into profile itself
  // would feed it back as the device list on the next call, and an entry removed by an expired
  // grant would be gone for good.
  rules::Verdict decide(const Policy* p, const std::string& host) {
    return DecideWith(p, host, profile.allow, clock.Now(), always, [&](const List& allow) {
      rules::Profile copy = profile;
      copy.allow = allow;
      auto it = known.find(rules::Normalize(host));
      return rules::ClassifyProfile(host, clock.Now(), it == known.end() ? "" : it->second, copy);
    });
  }
};

TEST_F(WithRealFilter, CsamIsBlockedWhereverTheGuardianAllows) {
  Policy p;
  p.essential = {"essential.example"};
  p.grants = {{"granted.example", std::nullopt}};
  profile.allow.push_back("allowed.example");
  for (std::string host : {"essential.example", "granted.example", "allowed.example",
                           "api.lumivale.test"}) {
    known[host] = "csam";
    EXPECT_EQ(decide(&p, host).category, "csam") << host;
    // The same host with adult is allowed, so it was the csam category and not a missing allowance
    // that blocked it above.
    known[host] = "adult";
    EXPECT_TRUE(decide(&p, host).allow) << host;
  }
}

TEST_F(WithRealFilter, GrantsAndLimitsMeetTheFilter) {
  Policy p;
  p.time_hosts = {{"video", {"adulttube.example", "tube.example"}}};
  p.restrict = {{"video", ""}};
  p.grants = {{"kids.example", UnixMillis(clock.Now()) + 1000}};
  known["adulttube.example"] = "adult";
  known["kids.example"] = "adult";

  EXPECT_EQ(decide(&p, "adulttube.example").category, "adult");
  // tube.example has no entry in known; the filter lets it through and the video limit decides.
  EXPECT_EQ(decide(&p, "tube.example").category, "limit");
  EXPECT_TRUE(decide(&p, "kids.example").allow);
  // Once the grant has run out it also takes the device's own allow-list
  // entry with it, so the filter now blocks the host.
  clock.Advance(seconds(1));
  EXPECT_EQ(decide(&p, "kids.example").category, "adult");
  // The entry is dropped from the computed list only; without the policy, profile.allow still lets
  // the host through.
  EXPECT_TRUE(decide(nullptr, "kids.example").allow);
}

}  // namespace
