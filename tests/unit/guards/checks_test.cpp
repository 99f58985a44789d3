// The schedule's own guards: system DNS, the watchdog, the clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "guards/guards.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::Finding;
using testing::LogLines;

// Both texts are compared whole with the reason of a finding, so a change of wording in guardDNS
// has to be made here as well.
constexpr std::string_view kRestored =
    "This device's DNS settings were changed, which would get around Vigrel. Vigrel restored them.";
constexpr std::string_view kNotRestored =
    "This device's DNS settings were changed, which would get around Vigrel. Vigrel could not change them back.";

// The second argument tells the guard whether this is a check (true) or the start-up pass (false).
// One host serves both halves, so its journal keeps growing across them.
TEST(GuardDNS, IntactSettingsAreLeftAloneAndStartUpRaisesNothing) {
  FakeHost h;
  h.fp.dns.applied = true;
  guardDNS(h, true);
  // Comparing the whole journal shows that intact settings cost one query and no apply or save.
  EXPECT_EQ(h.fp.journal.calls, std::vector<std::string>{"dns-applied"});
  EXPECT_TRUE(h.events.empty());

  // At start-up the settings are applied whatever they are, without a finding.
  h.previous = R"({"a":1})";
  guardDNS(h, false);
  // FakeDNS has no record set here, so it echoes the previous one. That makes old and new record
  // equal, which is why no store follows.
  EXPECT_EQ(h.fp.journal.with("apply-dns"), std::vector<std::string>{R"(apply-dns {"a":1})"});
  EXPECT_EQ(h.stores, 0);  // the same record comes back: nothing saved
  EXPECT_TRUE(h.events.empty());
  EXPECT_EQ(h.tampers, 0);
}

// Both rows leave dns.applied false, so the check finds the settings changed and applies them
// again. The new record differs from the stored one and is saved even when the apply fails,
// because it describes what was changed so far.
TEST(GuardDNS, ARepairIsCountedReportedAndItsNewRecordSaved) {
  struct Case {
    const char* name;
    Status apply;
    const char* log;
    std::string_view reason;
  };
  const Case cases[] = {
      {"restored", Ok(), "system DNS had been changed; restored", kRestored},
      {"failed", Failf("permission denied"), "system DNS had been changed; could not restore it", kNotRestored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    LogLines logs;
    h.previous = R"({"a":1})";
    h.fp.dns.apply = {R"({"a":1,"b":2})", c.apply};
    guardDNS(h, true);
    EXPECT_EQ(h.fp.journal.with("store-dns"), std::vector<std::string>{R"(store-dns {"a":1,"b":2})"});
    EXPECT_EQ(h.tampers, 1);
    EXPECT_EQ(h.network_refreshes, 1);
    EXPECT_EQ(h.events, (std::vector<Finding>{{"bypass", "system-dns", std::string(c.reason)}}));
    EXPECT_EQ(logs.Count(c.log), 1);
    // A Status counts as true when it is Ok, so the cause is expected in the log for the failed
    // row alone.
    EXPECT_EQ(logs.Count("could not set system DNS: permission denied"), c.apply ? 0 : 1);
    // Count looks for a substring. "could not restore it" does not contain "restored", so zero
    // here proves that the success line is absent.
    EXPECT_EQ(logs.Count("restored"), c.apply ? 1 : 0);
  }
}

TEST(GuardDNS, AnEmptyRecordNeverReplacesTheStoredOne) {
  FakeHost h;
  LogLines logs;
  h.previous = R"({"a":1})";
  // With the echo left on, the fake would fill the empty record with the previous one and the
  // guard would never see an empty record.
  h.fp.dns.echo_previous = false;
  h.fp.dns.apply = {"", Failf("no adapters")};
  guardDNS(h, false);
  EXPECT_EQ(h.stores, 0);
  EXPECT_EQ(h.previous, R"({"a":1})");
  EXPECT_EQ(logs.Count("could not set system DNS: no adapters"), 1);
}

// ---------------------------------------------------------------------------

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders apart when several runs or tests share the
    // temporary directory.
    dir = std::filesystem::temp_directory_path() /
          ("vigrel-watchdog-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id would bring its old alive file
    // along.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    h.opt.dir = dir;
    // 2026-12-20T03:30:49.75Z
    h.clk.SetWall(FromUnixMillis(1797737449750));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  FakeHost h;
};

TEST_F(WatchdogTest, AliveIsTheUTCSecondOwnerOnly) {
  // FakeHost turns system_dns on by default. Off, the check still writes the alive file but must
  // leave the services alone.
  h.opt.system_dns = false;
  checkWatchdog(h);
  auto text = ReadFile(dir / "alive");
  ASSERT_TRUE(text);
  // The clock stands at 49.75 s. The fraction is cut off, since rounding would give second 50.
  EXPECT_EQ(*text, "2026-12-20T03:30:49Z");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "alive").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions for comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Without system DNS the services are not the agent's to touch.
  EXPECT_TRUE(h.fp.journal.calls.empty());
  // 999 ms after the epoch is still second zero.
  EXPECT_EQ(aliveText(FromUnixMillis(999)), "1970-01-01T00:00:00Z");
}

// The rows separate two decisions. A finding needs a repair that was both necessary and
// successful; a start is needed unless the service is running or already starting, and a failed
// query also leads to a start.
TEST_F(WatchdogTest, RepairStartAndFinding) {
  struct Case {
    const char* name;
    platform::RepairResult repair;
    std::optional<std::uint32_t> state;  // none: the query fails
    bool event, start;
    const char* log;
  };
  const Case cases[] = {
      {"intact and running", {false, Ok()}, platform::ServiceRunning, false, false, nullptr},
      {"start pending", {false, Ok()}, platform::ServiceStartPending, false, false, nullptr},
      {"repaired, stopped", {true, Ok()}, platform::ServiceStopped, true, true, nullptr},
      {"repair failed", {true, Failf("access denied")}, platform::ServiceRunning, false, false,
       "watchdog service: access denied"},
      {"query fails", {false, Ok()}, std::nullopt, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is shared by the rows, so the journal and events of the row before would otherwise
    // spoil the exact comparisons below.
    h.fp.journal.calls.clear();
    h.events.clear();
    h.fp.services.repair = c.repair;
    h.fp.services.state.clear();
    // An absent entry makes FakeServices::Query fail, which is how the last row gets its failing
    // query.
    if (c.state) h.fp.services.state[platform::WatchdogService] = *c.state;
    LogLines logs;
    checkWatchdog(h);
    // Order matters: the repair comes before the query, so the state that decides about the start
    // is the one after the repair. The 1 is the service kind printed as a number.
    std::vector<std::string> want = {"repair 1 /opt/vigrel/lumivale-vigrel-watchdog", "query 1"};
    if (c.start) want.push_back("start 1");
    EXPECT_EQ(h.fp.journal.calls, want);
    EXPECT_EQ(h.EventsFor("watchdog").size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(h.events[0], (Finding{"tamper", "watchdog",
                                      "Vigrel's watchdog service had been removed or disabled. Vigrel restored it."}));
    }
    if (c.log) {
      EXPECT_EQ(logs.Count(c.log), 1);
    }
  }
}

TEST_F(WatchdogTest, AnUnwritableDirectoryIsNoReason) {
  // Two missing levels make the write of the alive file fail. The repair must still run, so that a
  // write error can't switch off the service check.
  h.opt.dir = dir / "missing" / "deeper";
  checkWatchdog(h);
  EXPECT_FALSE(std::filesystem::exists(h.opt.dir / "alive"));
  EXPECT_EQ(h.fp.journal.with("repair").size(), 1u);
}

// ---------------------------------------------------------------------------

TEST(CheckClock, ReportsOnlyAChangeBeyondTwoMinutes) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds jump;  // wall clock moved beyond the 10 s between checks
    const char* text;               // nullptr: no finding
  };
  // The limit itself is still tolerated: 120 s passes and 121 s is reported. The texts are rounded
  // to whole minutes, so 121 s reads +2m0s and 26h3m10s reads +26h3m0s.
  const Case cases[] = {
      {"exactly two minutes forward", 120s, nullptr},
      {"exactly two minutes back", -120s, nullptr},
      {"two minutes one second forward", 121s, "+2m0s"},
      {"89 minutes back", -89min, "-1h29m0s"},
      {"a day and a bit forward", 26h + 3min + 10s, "+26h3m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost h;
    State st;
    // A fresh State has nothing to compare with, so the first call just records the clocks.
    checkClock(h, st);  // the baseline
    EXPECT_TRUE(h.events.empty());
    h.clk.Advance(10s);
    // Ordinary time passes first, then the wall clock gets the jump on top. With 121 s it reads
    // 131 s after the baseline, of which 10 s are accounted for.
    h.clk.SetWall(h.clk.Now() + std::chrono::duration_cast<WallClock::duration>(c.jump));
    checkClock(h, st);
    if (!c.text) {
      EXPECT_TRUE(h.events.empty());
      continue;
    }
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].category, "tamper");
    EXPECT_EQ(h.events[0].host, "clock");
    EXPECT_EQ(h.events[0].reason, std::string("The system clock was changed by ") + c.text +
                                      ". Vigrel keeps its own time from your Lumivale account, so schedules and "
                                      "codes aren't affected.");
    // The next check compares with the new reading: no second finding.
    h.clk.Advance(10s);
    checkClock(h, st);
    EXPECT_EQ(h.events.size(), 1u);
  }
}

// Three hours are far beyond the two-minute limit, so this would be reported if sleep counted as a
// jump. It runs through the Scheduler to cover the check as it is really called.
TEST(CheckClock, SleepIsNoClockChange) {
  FakeHost h;
  Scheduler sched(h);  // the real slots
  // Start must come before the sleep, or there would be no earlier reading to compare with.
  sched.Start();      // the baseline
  h.clk.Suspend(3h);
  h.clk.Advance(10s);
  sched.Pass();
  EXPECT_TRUE(h.EventsFor("clock").empty());
}

TEST(RoundDur, SignAndWholeMinutes) {
  // Halves round away from zero: 30s becomes +1m0s and -30s becomes -1m0s. The sign is that of the
  // unrounded value, hence -0s for -29s, and 59m30s carries over into the hour.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "+0s"},          {29s, "+0s"},           {30s, "+1m0s"},      {-30s, "-1m0s"},
      {-29s, "-0s"},        {5min, "+5m0s"},        {-1h, "-1h0m0s"},    {26h + 3min, "+26h3m0s"},
      {121s, "+2m0s"},      {-89min, "-1h29m0s"},   {59min + 30s, "+1h0m0s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(roundDur(d), want) << d.count();
}

}  // namespace
}  // namespace vigrel::guards
