// The status file and the local status source.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "agent_fixture.h"
#include "core/files.h"
#include "core/timefmt.h"
#include "intel/privacy.h"

using namespace vigrel;
using namespace vigrel::agenttest;
using namespace std::chrono;

namespace {

// Runs a test in a zone east of UTC, so local midnight is not UTC's.
class ZoneGuard {
 public:
  // tzset makes the C library take up the changed TZ; without it local time conversions could go
  // on using the old zone.
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Restoring in the destructor also covers a test that leaves early through an ASSERT, so later
  // tests in this process don't inherit the zone.
  ~ZoneGuard() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// The result is dereferenced unchecked, so pass well-formed literals only.
WallTime At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Midnight in Berlin on this date is 23:00 UTC the day before. The entry at 00:00:00 local time
// would be missed by a count that used the UTC day.
TEST_F(AgentTest, BlocksTodayCountsFromLocalMidnight) {
  ZoneGuard zone("Europe/Berlin");
  clock.SetWall(At("2025-03-10T12:00:00+01:00"));
  Start();
  for (const char* t : {"2025-03-09T12:00:00+01:00", "2025-03-09T23:59:59+01:00", "2025-03-10T00:00:00+01:00",
                        "2025-03-10T09:30:00+01:00", "2025-03-10T11:59:00+01:00"}) {
    records::AppendLog(Dir(), MakeBlock("x.example", "adult", At(t)), "none");
  }
  // The three entries of 10 March count, midnight itself included. The one at 23:59:59 is a second
  // too early.
  EXPECT_EQ(agent->GetStatus().blocks_today, 3);
}

// Reading the log is bounded, so on a busy day the number stops at 500 although 600 lines were
// written today.
TEST_F(AgentTest, BlocksTodayLooksAtTheNewest500) {
  Start();
  for (int i = 0; i < 600; ++i) records::AppendLog(Dir(), MakeBlock("x.example", "adult", clock.Now()), "none");
  EXPECT_EQ(agent->GetStatus().blocks_today, 500);
}

// The agent is started but never run here, so it answers no DNS. Being connected to an account
// doesn't make the device protected.
TEST_F(AgentTest, StatusFields) {
  Connect({{"name", "Kitchen PC"}});
  Start();
  // The device name comes from the account and is known after this sync.
  agent->sync();
  auto st = agent->GetStatus();
  EXPECT_FALSE(st.protected_);
  EXPECT_EQ(st.detail, "Vigrel isn't answering DNS on this device.");
  EXPECT_EQ(st.service, "running");
  EXPECT_EQ(st.version, "9.9.9+test");
  EXPECT_EQ(st.rules_version, rules::RulesVersion());
  EXPECT_EQ(st.rules_sha256, rules::Digest());
  EXPECT_EQ(st.account, "connected");
  EXPECT_EQ(st.device_name, "Kitchen PC");
  EXPECT_EQ(st.blocks_today, 0);
}

// Walks through the order in which GetStatus picks its detail: DNS settings that don't point to
// Vigrel come first, then the captive portal, then an empty text when all is well.
TEST_F(AgentTest, StatusDetailWhileRunning) {
  Connect();
  agent::Options o = Opts();
  o.system_dns = true;
  Start(o);
  RunAgent();
  // The fake is switched after the agent is up, as if something had changed the DNS settings
  // behind its back.
  sysdns.applied = false;
  auto st = agent->GetStatus();
  EXPECT_FALSE(st.protected_);
  EXPECT_EQ(st.detail, "This device's DNS settings aren't using Vigrel. Vigrel is putting them back.");
  // The DNS check outranks the captive portal.
  agent->server()->SetCaptive({"192.0.2.1"});
  EXPECT_FALSE(agent->GetStatus().protected_);
  sysdns.applied = true;
  st = agent->GetStatus();
  EXPECT_TRUE(st.protected_);
  // A captive portal alone doesn't end protection; it just explains the borrowed DNS. Passing an
  // empty list below ends that state.
  EXPECT_EQ(st.detail, "Protected, using this network's DNS so its sign-in page can load.");
  agent->server()->SetCaptive({});
  st = agent->GetStatus();
  EXPECT_TRUE(st.protected_);
  EXPECT_EQ(st.detail, "");
}

// With system_dns off in the options the agent doesn't manage the DNS settings, so the fake's "not
// applied" must not count against protection.
TEST_F(AgentTest, NoSystemDNSSkipsTheCheck) {
  Start();
  RunAgent();
  sysdns.applied = false;
  auto st = agent->GetStatus();
  EXPECT_TRUE(st.protected_);
  EXPECT_EQ(st.account, "not connected");
}

TEST_F(AgentTest, HistoryNewestFirst) {
  Start();
  records::AppendLog(Dir(), MakeBlock("old.example", "adult", clock.Now()), "host");
  // An empty sent_as in the log reads back as "none", so callers have no third case to handle.
  records::AppendLog(Dir(), MakeBlock("new.example", "gambling", clock.Now()), "");
  auto h = agent->History(10);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].host, "new.example");
  EXPECT_EQ(h[0].sent_as, "none");
  EXPECT_EQ(h[1].sent_as, "host");
  EXPECT_EQ(agent->History(1).size(), 1u);
  // Zero means no entries, not an unlimited number.
  EXPECT_TRUE(agent->History(0).empty());
}

// Both refusals happen before anything is sent, as the empty request list at the end shows. The
// text tells the user which of the two reasons applies.
TEST_F(AgentTest, ReportWithoutAccount) {
  struct Case {
    bool local_only;
    const char* text;
  } cases[] = {
      {true,
       "Vigrel is in local-only mode, so reports can't be sent from this device. Tell the person who manages it."},
      {false, "This device isn't connected to a Lumivale account, so there is no one to send the report to."},
  };
  for (const auto& c : cases) {
    testsupport::TempDir d;
    config::Config cfg;
    cfg.api = Account().URL();
    cfg.local_only = c.local_only;
    ASSERT_TRUE(cfg.Save(d.path()));
    agent::Options o = Opts();
    o.dir = d.path();
    auto a = agent::New(o, MakeDeps());
    ASSERT_TRUE(a);
    auto r = (*a)->SendReport({"appeal", "x.example", "adult", "note", false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_TRUE(Requests("/api/vigrel/appeals").empty());
}

// A report follows the same privacy rule as a block record: a host in a private category goes out
// as a hash, unless the last field of the report is true.
TEST_F(AgentTest, ReportHashesPrivateHosts) {
  Connect({{"settings", {{"private", {"adult"}}}}});
  Start();
  agent->sync();
  std::string key = agent->configCopy().hash_key;
  // The mixed case and trailing dot in "Porn.Example." check that the host is normalised first.
  // Otherwise its hash would differ from the one in the block record and the account could not
  // match the two.
  struct Case {
    localapi::Report report;
    const char* answer;
    const char* host;       // sent in "host" (empty: left out)
    bool hashed;            // "hostHash" sent
  } cases[] = {
      {{"appeal", "Porn.Example.", "adult", "please", false},
       "Sent. The account holder can allow this site in Lumivale \u2192 Protection.", "", true},
      {{"appeal", "Porn.Example.", "adult", "please", true},
       "Sent. The account holder can allow this site in Lumivale \u2192 Protection.", "porn.example", false},
      {{"appeal", "casino.example", "gambling", "", false},
       "Sent. The account holder can allow this site in Lumivale \u2192 Protection.", "casino.example", false},
      {{"problem", "", "", "it broke", false}, "Sent to the account holder.", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report.host + "/" + c.report.kind);
    // Clears the requests of the previous case, so the count of one below belongs to this report.
    Account().Reset();
    auto r = agent->SendReport(c.report);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.answer);
    auto req = Requests("/api/vigrel/appeals");
    ASSERT_EQ(req.size(), 1u);
    const Json& body = req[0]["json"];
    // value() turns a missing key into "", which is how the table marks a host that was left out.
    EXPECT_EQ(body.value("host", ""), c.host);
    EXPECT_EQ(body.contains("hostHash"), c.hashed);
    if (c.hashed) {
      EXPECT_EQ(body["hostHash"], intel::HashHost(key, "porn.example"));
    }
    EXPECT_EQ(body["kind"], c.report.kind);
    EXPECT_EQ(body["rules"], rules::RulesVersion());
    EXPECT_EQ(body["note"], c.report.note);
  }
}

TEST_F(AgentTest, ReportFailureAndLongNote) {
  Connect();
  Start();
  Account().Fault("/api/vigrel/appeals", {{"status", 500}});
  auto r = agent->SendReport({"problem", "", "", "n", false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The report couldn't be sent: fake failure 500");

  std::string note(999, 'a');
  // The note is 999 + 2 + 2 = 1003 bytes long. Cutting at 1000 would split the first accented
  // letter and leave invalid UTF-8, so the cut falls back to 999.
  note += "\u00e9\u00e9";  // the first two-byte character crosses the 1000-byte limit
  ASSERT_TRUE(agent->SendReport({"problem", "", "", note, false}));
  auto req = Requests("/api/vigrel/appeals");
  EXPECT_EQ(req.back()["json"]["note"], std::string(999, 'a'));
}

// A failed start has to be visible to others too, so the file is written with its problem even
// though there is no listening address to report.
TEST_F(AgentTest, StatusFileBeforeAnyListener) {
  Start();
  agent->writeStatus("Vigrel could not start: another program is using the DNS port (53) on 127.0.0.1.");
  auto raw = ReadFile(Dir() / "status.json");
  ASSERT_TRUE(raw);
  auto j = ParseJSON(*raw);
  EXPECT_TRUE((*j)["listen"].is_null());
  EXPECT_EQ((*j)["problem"], "Vigrel could not start: another program is using the DNS port (53) on 127.0.0.1.");
  auto st = agent::ReadStatus(Dir());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->version, "9.9.9+test");
  EXPECT_EQ(st->pid, ::getpid());
}

}  // namespace
