// The schedule on a fake clock: which guard runs at which pass, the gates
// claimed before further conditions, the health confirmation and the
// update check.
#include <gtest/gtest.h>

#include <algorithm>

#include "guards/guards.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::FakeUpdater;
using testing::LogLines;

// Runs a real Scheduler whose guards merely write their names into the fake host's journal, so
// tests can compare which guards ran and in what order. Those guards change no state, so whatever
// appears in sched.state() was put there by the scheduler or by the test itself.
class ScheduleTest : public ::testing::Test {
 protected:
  // Slots that only note their name in the journal.
  Slots Recording() {
    Slots s;
    // The returned lambda keeps its own copy of the name, since the parameter is gone by the time
    // the scheduler calls it.
    auto note = [this](std::string name) { return [this, name] { h.fp.journal.add("guard " + name); }; };
    s.checkBoots = note("boots");
    s.checkOtherSystems = note("othersystems");
    s.applyFirewall = [this](bool periodic) {
      h.fp.journal.add(periodic ? "guard firewall periodic" : "guard firewall");
    };
    // Reads the member at call time, so a test simulates an edited hosts file by assigning
    // hosts_print. The call leaves no journal entry and so does not show in the expected lists.
    s.hostsFingerprint = [this] { return hosts_print; };
    s.repairHosts = note("hosts");
    s.applyBrowserPolicies = note("browsers");
    s.checkPortableBrowsers = note("portable");
    s.checkExtensions = note("extensions");
    s.checkDirectIP = note("directip");
    s.scanDownloads = note("downloads");
    s.checkClock = note("clock");
    s.checkCaptive = note("captive");
    s.checkWatchdog = note("watchdog");
    return s;
  }

  // One pass 10 s after the last; its guards.
  std::vector<std::string> Pass() {
    // Time moves before the pass, so the first pass after Start is at t=10 s. Clearing the journal
    // limits the result to this one pass.
    h.clk.Advance(10s);
    h.fp.journal.calls.clear();
    updated = sched.Pass();
    return h.fp.journal.with("guard ");
  }

  FakeHost h;
  std::string hosts_print = "print-1";
  // Declared after h, which its initialiser uses; members are built in the order of declaration.
  Scheduler sched{h, Recording()};
  bool updated = false;
};

TEST_F(ScheduleTest, StartThenTheFirstPassRunsEveryGuardInOrder) {
  sched.Start();
  EXPECT_EQ(h.fp.journal.with("guard "),
            (std::vector<std::string>{"guard boots", "guard firewall", "guard browsers", "guard hosts"}));
  // The recording hosts guard stores nothing, so this value comes from the scheduler asking for
  // the fingerprint itself.
  EXPECT_EQ(sched.state().hosts_print, "print-1");
  EXPECT_TRUE(sched.state().clock_taken);

  hosts_print = "print-2";  // the file changed since start
  // On the first pass every gate is open. The hosts guard is in the list because the print changed
  // above; with an equal print it would be left out.
  EXPECT_EQ(Pass(), (std::vector<std::string>{"guard clock", "guard captive", "guard firewall periodic",
                                              "guard hosts", "guard watchdog", "guard portable", "guard directip",
                                              "guard downloads", "guard browsers", "guard extensions",
                                              "guard othersystems"}));
}

TEST_F(ScheduleTest, EachGuardRunsByItsPeriod) {
  sched.Start();
  // Set after Start, which stored "print-1", so the first pass already sees a difference. Clearing
  // the stored print after each pass keeps it that way, and the count then depends on the gate
  // alone.
  hosts_print = "always-different";
  std::map<std::string, int> runs;
  // 30 minutes of passes, 10 s apart.
  for (int i = 0; i < 180; ++i) {
    // Drops the six characters of "guard " to leave the bare name.
    for (const auto& g : Pass()) ++runs[g.substr(6)];
    sched.state().hosts_print = "";
  }
  // The passes run from t=10 to t=1800. A guard with a 20 s gate runs on every second pass, 90
  // times; 30 s gives 60 runs and 60 s gives 30. A count of 1 means that the gate did not open
  // again within the half hour.
  const std::map<std::string, int> want = {
      {"clock", 180},      {"captive", 90},    {"firewall periodic", 30}, {"hosts", 60},
      {"watchdog", 60},    {"portable", 30},   {"directip", 30},          {"downloads", 90},
      {"browsers", 3},     {"extensions", 1},  {"othersystems", 1},
  };
  EXPECT_EQ(runs, want);
}

// A gate counts as used once its time has come, even when the feature is off. If the claim waited
// for the feature, both guards would run at t=20, right after being switched on.
TEST_F(ScheduleTest, GatesAreClaimedBeforeFurtherConditions) {
  sched.Start();
  h.features["downloadScan"] = false;
  h.features["directIpAlerts"] = false;
  auto first = Pass();  // t=10: both gates claimed, neither guard runs
  EXPECT_EQ(std::count(first.begin(), first.end(), "guard downloads"), 0);
  EXPECT_EQ(std::count(first.begin(), first.end(), "guard directip"), 0);
  h.features["downloadScan"] = true;
  h.features["directIpAlerts"] = true;
  auto second = Pass();  // t=20: only 10 s since the claim
  EXPECT_EQ(std::count(second.begin(), second.end(), "guard downloads"), 0);
  auto third = Pass();  // t=30: 20 s since the claim
  EXPECT_EQ(std::count(third.begin(), third.end(), "guard downloads"), 1);
  EXPECT_EQ(std::count(third.begin(), third.end(), "guard directip"), 0);
  // These are t=40, 50 and 60, all less than 60 s after the claim at t=10.
  for (int i = 0; i < 3; ++i) Pass();
  auto seventh = Pass();  // t=70: 60 s since the directip claim
  EXPECT_EQ(std::count(seventh.begin(), seventh.end(), "guard directip"), 1);
}

TEST_F(ScheduleTest, TestsMayShortenEveryGateButTheUpdates) {
  FakeUpdater u(h.fp.journal);
  h.upd = &u;
  h.opt.gate_period = std::chrono::milliseconds(5000);
  sched.Start();
  Pass();
  h.clk.Advance(1h);
  // An hour and 10 s after the first pass the shortened gates are long open, but the six hours
  // between update checks are not over.
  auto second = Pass();
  EXPECT_EQ(std::count(second.begin(), second.end(), "guard othersystems"), 1);
  EXPECT_TRUE(h.fp.journal.with("check-update").empty());  // its own period still
}

TEST_F(ScheduleTest, HostsRepairOnlyWhenTheFileMovedAndDirectIPNeverInRouterMode) {
  h.opt.router = true;
  sched.Start();
  // The hosts gate is claimed here although the equal print means no repair.
  auto first = Pass();  // same fingerprint as at start
  EXPECT_EQ(std::count(first.begin(), first.end(), "guard hosts"), 0);
  EXPECT_EQ(std::count(first.begin(), first.end(), "guard directip"), 0);
  // The change is there from t=20 on, but the gate claimed at t=10 stays shut for 30 s, so the
  // repair waits until t=40.
  hosts_print = "print-2";
  Pass();
  Pass();
  auto fourth = Pass();  // 30 s since the hosts gate was claimed
  EXPECT_EQ(std::count(fourth.begin(), fourth.end(), "guard hosts"), 1);
}

TEST_F(ScheduleTest, UpdateCheckFirstAfterOnePeriodAndItsAnswerEndsThePass) {
  FakeUpdater u(h.fp.journal);
  h.upd = &u;
  sched.Start();
  int checks = 0;
  // Six hours of passes: the first claims the gate while the agent is young.
  for (int i = 0; i < 2160; ++i) {
    Pass();
    // Each pass clears the journal, so the checks have to be added up inside the loop.
    checks += static_cast<int>(h.fp.journal.with("check-update").size());
  }
  EXPECT_EQ(checks, 0);
  u.installed = true;
  // The 2160 passes end at t=21600 s. This one is at t=21610, exactly six hours after the claim at
  // t=10.
  Pass();  // six hours after the first pass
  EXPECT_EQ(h.fp.journal.with("check-update").size(), 1u);
  EXPECT_TRUE(updated);
  // The gate has just been claimed again, so there is no check and the result falls back to false.
  Pass();
  EXPECT_FALSE(updated);

  // "autoUpdate" off: the gate is still claimed, nothing is checked.
  h.features["autoUpdate"] = false;
  for (int i = 0; i < 2160; ++i) Pass();
  EXPECT_TRUE(h.fp.journal.with("check-update").empty());
}

TEST_F(ScheduleTest, NoUpdaterMeansNoUpdateWork) {
  sched.Start();
  h.health.last_ok = h.clk.Now();
  // Seven hours is past the six-hour update period, so the gate's time is no reason for the
  // missing check. The health confirmation still sets healthy_at, without calling an updater.
  h.clk.Advance(7h);
  Pass();
  EXPECT_FALSE(updated);
  EXPECT_NE(sched.state().healthy_at, WallTime{});
  EXPECT_TRUE(h.fp.journal.with("healthy").empty());
}

TEST_F(ScheduleTest, HeartbeatFieldsFollowTheState) {
  sched.Start();
  // Written straight into the state, because the recording guards would not set it. The pass then
  // has to carry both values into the heartbeat fields.
  sched.state().firewall_on = true;
  const WallTime boot = h.clk.Now() - 1h;
  sched.state().boot_start = boot;
  Pass();
  EXPECT_TRUE(h.heartbeat_fields.firewall_on);
  EXPECT_EQ(h.heartbeat_fields.boot_start, boot);
}

// ---------------------------------------------------------------------------

class HealthTest : public ScheduleTest {
 protected:
  // Shares the host's journal, so updater, service and file calls appear in one common order.
  FakeUpdater u{h.fp.journal};
  void SetUp() override {
    h.upd = &u;
    sched.Start();
  }
  // Leaves out the guard and query entries, so what remains is the confirmation work in the order
  // it was done.
  std::vector<std::string> Work() {
    std::vector<std::string> out;
    for (const auto& c : h.fp.journal.calls)
      if (c.rfind("guard ", 0) != 0 && c.rfind("query", 0) != 0) out.push_back(c);
    return out;
  }
};

TEST_F(HealthTest, ConfirmedOnceAfter120sWithAnUpstreamAnswer) {
  u.healthy = true;
  LogLines logs;
  // Up 120 s exactly with an answer: not yet.
  h.health.last_ok = h.clk.Now();
  // With the 10 s that Pass adds, the uptime is exactly 120 s, which is not enough: it must be
  // longer.
  h.clk.Advance(110s);
  Pass();
  EXPECT_TRUE(Work().empty());
  EXPECT_EQ(sched.state().healthy_at, WallTime{});

  // Older than 120 s but no answer and no portal: tried again next pass.
  h.health.last_ok = WallTime{};
  // Now at t=130 the age is sufficient but the upstream answer is missing. healthy_at stays unset,
  // so the next pass tries again.
  Pass();
  EXPECT_TRUE(Work().empty());
  EXPECT_EQ(sched.state().healthy_at, WallTime{});

  h.health.last_ok = h.clk.Now();
  Pass();
  // The order matters: protection is lifted first, the service is stopped before the watchdog's
  // binary is replaced and started after it, and protection returns last.
  EXPECT_EQ(Work(), (std::vector<std::string>{
                        "healthy /nonexistent-config 9.9.9+test /opt/vigrel/lumivale-vigrel",
                        "unharden",
                        "stop 1",
                        "copy /opt/vigrel/lumivale-vigrel /opt/vigrel/lumivale-vigrel-watchdog",
                        "start 1",
                        "harden",
                    }));
  EXPECT_EQ(sched.state().healthy_at, h.clk.Now());
  EXPECT_EQ(logs.Count("update to 9.9.9+test confirmed healthy"), 1);
  // With healthy_at set, a further pass does not repeat the work.
  Pass();
  EXPECT_TRUE(Work().empty());
}

TEST_F(HealthTest, CaptiveCountsAsHealthyAndACopyFailureStillHardens) {
  u.healthy = true;
  h.is_captive = true;
  // Makes the copy step fail after protection was lifted. "harden" must still come last, or the
  // files would stay unprotected after the error.
  h.fp.files.copy_result = Failf("disk full");
  LogLines logs;
  h.clk.Advance(200s);
  Pass();
  auto w = Work();
  // Stops the test here if nothing was done, because calling back() on an empty vector is
  // undefined.
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.back(), "harden");
  EXPECT_EQ(logs.Count("disk full"), 1);
}

// The updater is asked but has no update to confirm, so protection, service and binary are left
// alone. healthy_at is set all the same.
TEST_F(HealthTest, NothingToConfirmTouchesNoService) {
  h.health.last_ok = h.clk.Now();
  h.clk.Advance(200s);
  Pass();
  EXPECT_EQ(Work(), (std::vector<std::string>{"healthy /nonexistent-config 9.9.9+test /opt/vigrel/lumivale-vigrel"}));
  EXPECT_NE(sched.state().healthy_at, WallTime{});
}

}  // namespace
}  // namespace vigrel::guards
