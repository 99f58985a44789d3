// Watchdog passes over a fake service manager and over the Windows model
// (the landed in-memory WinApi and runner), with a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "platform/windows/system.h"
#include "records/spool.h"
#include "support/tls/test_ca.h"
#include "unit/platform/fakes.h"
#include "unit/update/fakes.h"
#include "update/watchdog.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Logged {
  std::vector<std::string> lines;
  Logged() {
    log::SetSink([this](std::string_view l) {
      // Without the date and time prefix ("2006/01/02 15:04:05 ").
      std::string s(l.size() > 20 ? l.substr(20) : l);
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s);
    });
  }
  ~Logged() { log::SetSink(nullptr); }
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(tmp_.path()) / "config";
    fs::create_directories(dir_);
    exe_ = fs::path(tmp_.path()) / "lumivale-vigrel";
    ASSERT_TRUE(WriteFileAtomic(exe_, "new", {.mode = 0755}));
  }
  WatchdogOptions options() {
    WatchdogOptions o;
    o.dir = dir_;
    o.install_path = exe_;
    o.services = &svc_;
    o.clock = &clock_;
    return o;
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& b : records::ReadSpool(dir_)) out.push_back(b.category + " " + b.host + ": " + b.reason);
    return out;
  }
  void stopped() { svc_.state = platform::ServiceStopped; }

  testsupport::TempDir tmp_;
  fs::path dir_, exe_;
  FakeClock clock_;
  testing::FakeServices svc_;
  Logged log_;
};

const std::string kStopped = "tamper service: Vigrel had been stopped. The watchdog restarted it.";
const std::string kRemoved = "tamper service: Vigrel's service had been removed or disabled. The watchdog restored it.";

TEST_F(WatchdogTest, RunningServiceOnlyChecksIn) {
  Watchdog wd(options());
  wd.Pass();
  EXPECT_THAT(svc_.calls, ElementsAre("repair", "query"));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(log_.lines.empty());
}

// A series of restarts each at most 600 s after the one before is reported
// at its first and fifth restart; one more than 600 s later starts anew.
TEST_F(WatchdogTest, StopsAreReportedOncePerSeries) {
  Watchdog wd(options());
  std::vector<std::string> seen;
  auto stopAndPass = [&](std::chrono::seconds after) {
    clock_.Advance(after);
    stopped();
    wd.Pass();
    auto e = events();
    seen.push_back(e.empty() ? "-" : e[0]);
    EXPECT_LE(e.size(), 1u);
    EXPECT_EQ(svc_.state, platform::ServiceRunning);
  };
  stopAndPass(10s);   // first of a series
  for (int i = 0; i < 4; ++i) stopAndPass(600s);  // exactly 600 s keeps the series
  stopAndPass(300s);  // the sixth
  stopAndPass(601s);  // a new series
  EXPECT_THAT(seen, ElementsAre(kStopped, "-", "-", "-", kStopped, "-", kStopped));
}

TEST_F(WatchdogTest, RemovedOrDisabledIsReportedEveryTime) {
  Watchdog wd(options());
  for (int i = 0; i < 3; ++i) {
    svc_.calls.clear();
    svc_.next_repair = {true, Ok(), true};
    wd.Pass();
    EXPECT_THAT(events(), ElementsAre(kRemoved));
    EXPECT_THAT(svc_.calls, ElementsAre("repair", "query", "start"));
  }
  // A repair that only had to start the stopped service is a stop.
  svc_.next_repair = {true, Ok(), false};
  clock_.Advance(700s);
  wd.Pass();
  EXPECT_THAT(events(), ElementsAre(kStopped));
}

TEST_F(WatchdogTest, FailuresAreLoggedAndRetried) {
  Watchdog wd(options());
  svc_.next_repair = {false, Failf("systemctl: refused"), false};
  svc_.query_fails = true;
  svc_.start_result = Failf("unit not found");
  wd.Pass();
  EXPECT_THAT(log_.lines, ElementsAre("repair: systemctl: refused", "start: unit not found"));
  EXPECT_THAT(events(), ElementsAre(kStopped));
  EXPECT_THAT(svc_.calls, ElementsAre("repair", "query", "start"));
}

TEST_F(WatchdogTest, StaleCheckInIsOnlyLogged) {
  Watchdog wd(options());
  const fs::path alive = dir_ / kAliveFile;
  ASSERT_TRUE(WriteFileAtomic(alive, "x"));
  const auto t = fs::last_write_time(alive);
  auto at = [&](std::chrono::seconds age) {
    fs::last_write_time(alive, t);
    clock_.SetWall(std::chrono::time_point_cast<WallClock::duration>(std::chrono::file_clock::to_sys(t)) + age);
  };
  at(180s);
  wd.Pass();
  EXPECT_TRUE(log_.lines.empty());
  at(181s);
  wd.Pass();
  EXPECT_THAT(log_.lines, ElementsAre("main service hasn't checked in for 3 minutes"));
  fs::remove(alive);
  wd.Pass();
  EXPECT_EQ(log_.lines.size(), 1u);
  EXPECT_THAT(svc_.calls, ::testing::Not(::testing::Contains("start")));
}

TEST_F(WatchdogTest, RollbackRestoresTheOldBuildAndRestartsIt) {
  ASSERT_TRUE(WriteFileAtomic(Sibling(exe_, kOldSuffix), "old", {.mode = 0755}));
  ASSERT_TRUE(Save(dir_, State{"0.2.0", "0.3.0", UnixMillis(clock_.Now()), 3, false, {}}));
  Watchdog wd(options());
  wd.Pass();
  EXPECT_EQ(*ReadFile(exe_), "old");
  EXPECT_EQ(Load(dir_).failed, std::vector<std::string>{"0.3.0"});
  EXPECT_THAT(log_.lines, ElementsAre("update 0.3.0 didn't start properly; rolled back to 0.2.0"));
  EXPECT_THAT(events(), ElementsAre("tamper update: Vigrel 0.3.0 didn't start properly, so the watchdog went back "
                                    "to 0.2.0."));
  // Its own stop is undone at once and never reported as a stop.
  EXPECT_THAT(svc_.calls, ElementsAre("unharden", "stop", "harden", "start", "repair", "query"));
}

TEST_F(WatchdogTest, RollbackErrorsAndARecordConfirmedMeanwhile) {
  ASSERT_TRUE(Save(dir_, State{"0.2.0", "0.3.0", UnixMillis(clock_.Now()) - 400'000, 0, false, {}}));
  Watchdog wd(options());
  wd.Pass();
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_THAT(log_.lines[0], ::testing::StartsWith("rollback: no previous build to roll back to: stat "));
  EXPECT_THAT(svc_.calls, ElementsAre("repair", "query"));

  // The agent confirms the build while the watchdog waits for it to stop:
  // nothing is rolled back, and the service is started again.
  ASSERT_TRUE(WriteFileAtomic(Sibling(exe_, kOldSuffix), "old", {.mode = 0755}));
  svc_.calls.clear();
  svc_.on_stop = [this] { ASSERT_TRUE(Healthy(dir_, "0.3.0", exe_)); };
  wd.Pass();
  EXPECT_EQ(*ReadFile(exe_), "new");
  EXPECT_THAT(svc_.calls, ElementsAre("unharden", "stop", "harden", "start", "repair", "query"));
  EXPECT_TRUE(events().empty());
}

TEST_F(WatchdogTest, PowerLostBetweenTheRenames) {
  fs::rename(exe_, Sibling(exe_, kOldSuffix));
  Watchdog wd(options());
  wd.Pass();
  EXPECT_EQ(*ReadFile(exe_), "new");
  EXPECT_THAT(log_.lines[0], HasSubstr("was missing beside its previous build"));
}

TEST_F(WatchdogTest, RunLogsItsStartPassesPerTickAndEndsWithoutError) {
  std::atomic<records::ManualTicks*> ticks{nullptr};
  WatchdogOptions o = options();
  std::chrono::nanoseconds period{};
  o.ticks = [&](std::chrono::nanoseconds p) {
    period = p;
    auto t = std::make_unique<records::ManualTicks>();
    ticks = t.get();
    return t;
  };
  std::stop_source stop;
  Status result = Failf("not returned");
  std::thread th([&] { result = RunWatchdog(stop.get_token(), o); });
  while (!ticks.load()) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ticks.load()->WaitStarted());
  EXPECT_EQ(period, kWatchdogTick);
  EXPECT_TRUE(svc_.calls.empty());  // the first pass comes with the first tick
  ASSERT_TRUE(ticks.load()->Tick());
  ASSERT_TRUE(ticks.load()->Tick());
  stop.request_stop();
  th.join();
  EXPECT_TRUE(result);
  EXPECT_THAT(svc_.calls, ElementsAre("repair", "query", "repair", "query"));
  EXPECT_EQ(log_.lines.front(), "Lumivale Vigrel watchdog started");
}

// ---------------------------------------------------------------------------
// Windows: the service manager, sc.exe and the registry in memory, and the
// files by Windows' rules. Around a rollback: the protection lifted, the
// agent stopped, the files swapped only once its image no longer runs, the
// protection restored, the agent started.

TEST(WatchdogWindows, RollbackAroundTheServiceCalls) {
  using namespace platform::windows;
  testsupport::TempDir tmp;
  Logged logged;
  fake::FakeWinApi api;
  fake::ScriptedRunner runner;
  std::vector<std::string> journal;
  testing::WindowsFiles files;
  files.journal = &journal;
  const fs::path exe = "C:/Program Files/Lumivale Vigrel/lumivale-vigrel.exe";
  api.Add("LumivaleVigrel", {kServiceWin32OwnProcess, kServiceAutoStart, kServiceErrorNormal,
                             "\"" + exe.string() + "\" run", {}, "LocalSystem", "Lumivale Vigrel",
                             "Crime and harm prevention from Lumivale."});
  api.find("LumivaleVigrel")->state = 4;
  api.find("LumivaleVigrel")->flag = true;
  api.find("LumivaleVigrel")->actions = {0, {{kActionRestart, 3000}}};
  runner.handler = [&](const std::string& name, const std::vector<std::string>& args) {
    std::string line = name;
    for (const auto& a : args) line += " " + (a.starts_with("D:(") ? a.substr(0, 12) + "…" : a);
    journal.push_back(line);
    auto r = fake::EmulateSc(api, args);
    // The agent's process ends with its service: its image is free again.
    if (args[0] == "stop") files.StopAll();
    return r;
  };
  FakeClock clock;
  WindowsServices svc(api, runner, clock, [&](std::chrono::milliseconds d) { clock.Advance(d); });

  files.files[exe.string()] = {"new", true};
  files.files[Sibling(exe, kOldSuffix).string()] = {"old", false};
  const fs::path dir = fs::path(tmp.path());
  ASSERT_TRUE(Save(dir, State{"0.2.0", "0.3.0", UnixMillis(clock.Now()), 3, false, {}}));

  WatchdogOptions o;
  o.dir = dir;
  o.install_path = exe;
  o.services = &svc;
  o.files = &files;
  o.clock = &clock;
  Watchdog wd(o);
  api.log.clear();
  wd.Pass();

  EXPECT_EQ(files.files.at(exe.string()).data, "old");
  EXPECT_EQ(files.files.count(Sibling(exe, kFailedSuffix).string()), 0u);
  EXPECT_EQ(files.files.count(Sibling(exe, kOldSuffix).string()), 0u);
  EXPECT_EQ(Load(dir).failed, std::vector<std::string>{"0.3.0"});
  const std::vector<std::string> want = {
      // Unharden: both services (the watchdog's is not installed here).
      "sc.exe query LumivaleVigrel", "sc.exe sdset LumivaleVigrel D:(A;;CCLCSW…",
      "sc.exe query LumivaleVigrelWatchdog",
      // The agent stopped and waited for.
      "sc.exe stop LumivaleVigrel", "sc.exe query LumivaleVigrel",
      // The swap.
      "remove lumivale-vigrel.exe.failed", "rename lumivale-vigrel.exe lumivale-vigrel.exe.failed",
      "rename lumivale-vigrel.exe.old lumivale-vigrel.exe", "remove lumivale-vigrel.exe.failed",
      // Harden.
      "sc.exe query LumivaleVigrel", "sc.exe failureflag LumivaleVigrel 1", "sc.exe sdset LumivaleVigrel D:(A;;CCDCLC…",
      "sc.exe query LumivaleVigrelWatchdog"};
  EXPECT_EQ(journal, want);
  // Safe-boot keys: taken away, then put back.
  EXPECT_TRUE(api.keys.count(fake::lower("SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\LumivaleVigrel")));
  // The agent started again through the service manager, and running.
  EXPECT_EQ(api.find("LumivaleVigrel")->state, 4u);
  EXPECT_THAT(api.log, ::testing::Contains("open LumivaleVigrel"));
  EXPECT_THAT(logged.lines, ::testing::Contains("update 0.3.0 didn't start properly; rolled back to 0.2.0"));
}

// The repair recreates a deleted agent service with "run" from the install
// path, and that is a removal, not a stop.
TEST(WatchdogWindows, DeletedServiceIsRecreated) {
  using namespace platform::windows;
  testsupport::TempDir tmp;
  Logged logged;
  fake::FakeWinApi api;
  fake::ScriptedRunner runner;
  runner.handler = [&](const std::string&, const std::vector<std::string>& args) { return fake::EmulateSc(api, args); };
  FakeClock clock;
  WindowsServices svc(api, runner, clock, [&](std::chrono::milliseconds d) { clock.Advance(d); });
  testing::WindowsFiles files;
  const fs::path exe = "C:/Program Files/Lumivale Vigrel/lumivale-vigrel.exe";
  files.files[exe.string()] = {"build", false};
  WatchdogOptions o;
  o.dir = tmp.path();
  o.install_path = exe;
  o.services = &svc;
  o.files = &files;
  o.clock = &clock;
  Watchdog wd(o);
  wd.Pass();
  auto* s = api.find("LumivaleVigrel");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cfg.binary_path, "\"" + exe.string() + "\" run");
  EXPECT_EQ(s->state, 4u);
  auto spooled = records::ReadSpool(tmp.path());
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].reason, kRemovedReason);
  // Running and registered now: the next pass has nothing to do.
  wd.Pass();
  EXPECT_TRUE(records::ReadSpool(tmp.path()).empty());
}

}  // namespace
}  // namespace vigrel::update
