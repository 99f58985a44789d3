/*
 * Exercises WindowsServices against an in-memory service manager and registry, a scripted sc.exe
 * and a fake clock, so nothing on the real machine is touched and no wait takes real time.
 * Install, ensure, RepairService and Remove go through the API fake, while StopService,
 * ServiceStatus and parts of Harden and Unharden issue sc.exe commands, which are emulated on that
 * same state. Tests plant a service, damage it or make a named call fail, then look at the stored
 * service, the recorded calls and the returned error. Handles must be closed by the end of each
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::Call;
using fake::EmulateSc;
using fake::FakeWinApi;
using fake::ScriptedRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kExe = "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe";
const std::string kWatchdogExe = "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe";
// The path contains spaces, so it is stored in quotes; "run" is the argument the main service gets
// when the caller passes none.
const std::string kMainCmd = "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe\" run";
// Both prefixes end in a backslash so that a service name can be appended directly to form its
// key.
const std::string kMinimal = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\";
const std::string kNetwork = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\";

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sc.exe works on the same api object as the direct calls, so a stop made through one is seen
    // by the other. Any other program succeeds with empty output.
    run.handler = [this](const std::string& name, const std::vector<std::string>& args) {
      if (name == "sc.exe") return EmulateSc(api, args);
      return RunResult{"", Ok()};
    };
  }
  // Every path closes what it opened.
  void TearDown() override { EXPECT_TRUE(api.handles.empty()) << api.handles.size() << " handles left open"; }

  // A service as a correct install leaves it.
  FakeWinApi::Service& installed(ServiceKind kind, const std::string& cmdline, std::uint32_t state = 4) {
    // States used in these tests: 1 is stopped, 2 is start pending and 4 is running, which is the
    // default here.
    const auto& info = serviceInfo(kind);
    ServiceConfig cfg;
    cfg.binary_path = cmdline;
    cfg.display_name = std::string(info.display);
    cfg.description = std::string(info.description);
    auto& s = api.Add(std::string(info.name), cfg);
    // Restart after 3 s, 3 s and then 10 s, with a reset period of 0. This has to match what
    // Install writes, or tests that expect no change would see a repair.
    s.actions = {0, {{kActionRestart, 3000}, {kActionRestart, 3000}, {kActionRestart, 10000}}};
    s.flag = true;
    s.state = state;
    return s;
  }

  // Members are constructed in the order they are declared, so api, run and clock must stay above
  // svc, which takes them in its initializer.
  FakeWinApi api;
  ScriptedRunner run;
  FakeClock clock;
  std::vector<std::chrono::milliseconds> sleeps;
  // Instead of sleeping, each wait is recorded and moves the fake clock forward, which lets loops
  // with a time limit reach it at once.
  WindowsServices svc{api, run, clock, [this](std::chrono::milliseconds d) {
                        sleeps.push_back(d);
                        clock.Advance(d);
                      }};
};

TEST_F(ServicesTest, InstallCreatesConfiguresAndStarts) {
  ASSERT_TRUE(svc.Install(MainService, kExe, {}));
  auto* s = api.find("LumivaleVigrel");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->cfg.service_type, kServiceWin32OwnProcess);
  EXPECT_EQ(s->cfg.start_type, kServiceAutoStart);
  EXPECT_EQ(s->cfg.error_control, kServiceErrorNormal);
  EXPECT_EQ(s->cfg.binary_path, kMainCmd);
  EXPECT_EQ(s->cfg.display_name, "Lumivale Vigrel");
  EXPECT_EQ(s->cfg.description, "Crime and harm prevention from Lumivale.");
  EXPECT_EQ(s->cfg.start_name, "LocalSystem");
  EXPECT_EQ(s->actions.reset_period_s, 0u);
  ASSERT_EQ(s->actions.actions.size(), 3u);
  EXPECT_EQ(s->actions.actions[0].delay_ms, 3000u);
  EXPECT_EQ(s->actions.actions[1].delay_ms, 3000u);
  EXPECT_EQ(s->actions.actions[2].delay_ms, 10000u);
  for (const auto& a : s->actions.actions) EXPECT_EQ(a.type, kActionRestart);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->state, 4u);

  // The last argument has a space, so it is quoted, and its final backslash is doubled; a single
  // one would escape the closing quote when the command line is parsed.
  ASSERT_TRUE(svc.Install(WatchdogService, kWatchdogExe, {"watchdog", "-config", "D:\\x y\\"}));
  auto* w = api.find("LumivaleVigrelWatchdog");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->cfg.binary_path,
            "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe\" watchdog -config \"D:\\x y\\\\\"");
  EXPECT_EQ(w->cfg.display_name, "Lumivale Vigrel Watchdog");
  EXPECT_EQ(w->cfg.description, "Keeps Lumivale Vigrel running.");
}

TEST_F(ServicesTest, InstallStopsTheRunningServiceFirst) {
  auto& s = installed(MainService, kMainCmd);
  // The third state query is the one that reports stopped, and the wait sleeps only between
  // queries, so 3 here gives 2 sleeps.
  s.stop_pending_queries = 3;
  ASSERT_TRUE(svc.Install(MainService, kExe, {}));
  EXPECT_EQ(s.changes, 0);  // nothing to rewrite
  EXPECT_EQ(s.starts, 1);
  EXPECT_EQ(sleeps.size(), 2u);  // stop pending, stop pending, stopped
  // The service is opened once to stop it and again to compare its settings. No write appears
  // between the second open and the start because the stored settings already match.
  EXPECT_THAT(api.log, ElementsAre("connect", "open LumivaleVigrel", "stop lumivalevigrel", "open LumivaleVigrel",
                                   "start lumivalevigrel"));
}

// The failed stop is not reported by itself; the error comes from the start that follows.
// StartService and RepairService treat this same code as success, so the difference is deliberate
// in these expectations.
TEST_F(ServicesTest, InstallReturnsAlreadyRunningLikeAnyOtherStartError) {
  installed(MainService, kMainCmd);
  api.fail["stop lumivalevigrel"] = kAccessDenied;  // it keeps running
  auto st = svc.Install(MainService, kExe, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "An instance of the service is already running.");
  EXPECT_EQ(CodeOf(st.error()), kServiceAlreadyRunning);
}

TEST_F(ServicesTest, InstallReturnsCreationAndConnectionErrors) {
  api.fail["create lumivalevigrel"] = kAccessDenied;
  EXPECT_EQ(svc.Install(MainService, kExe, {}).error().message(), "Access is denied.");
  // Set after the creation check because a refused connection ends each operation before it
  // reaches any service.
  api.connect_code = kAccessDenied;
  EXPECT_EQ(CodeOf(svc.Install(MainService, kExe, {}).error()), kAccessDenied);
  EXPECT_EQ(CodeOf(svc.RepairService(MainService, kExe).status.error()), kAccessDenied);
  EXPECT_EQ(CodeOf(svc.Remove(MainService).error()), kAccessDenied);
}

TEST_F(ServicesTest, EnsureRewritesAChangedArgumentOnceThenReportsNoChange) {
  auto& s = installed(MainService, kMainCmd);
  Handle scm = 0;
  ASSERT_EQ(api.ScmConnect(scm), kSuccess);
  {
    // The result owns a service handle. The block releases it before the manager handle is closed
    // and before TearDown counts what is left open.
    auto e = svc.ensure(scm, MainService, kExe, {"run", "-listen", "0.0.0.0:53"});
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->changed);
    EXPECT_EQ(s.cfg.binary_path, kMainCmd + " -listen 0.0.0.0:53");
  }
  {
    auto e = svc.ensure(scm, MainService, kExe, {"run", "-listen", "0.0.0.0:53"});
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->changed);
  }
  // Two ensure calls but one write: the second finds the command line it would have written and
  // leaves the service alone.
  EXPECT_EQ(s.changes, 1);
  api.ScmClose(scm);
}

// Each row damages one setting, and the loop then checks the others too, so a fix for one that
// resets another would fail here.
TEST_F(ServicesTest, EnsureRestoresEverySettingThatDrifted) {
  struct Case {
    const char* what;
    std::function<void(FakeWinApi::Service&)> drift;
  };
  const Case cases[] = {
      {"start type", [](auto& s) { s.cfg.start_type = kServiceDisabledStart; }},
      {"display name", [](auto& s) { s.cfg.display_name = "Something else"; }},
      {"account", [](auto& s) { s.cfg.start_name = ".\\mallory"; }},
      {"dependencies", [](auto& s) { s.cfg.dependencies = {"NoSuchService"}; }},
      {"recovery", [](auto& s) { s.actions = {}; }},
      {"first action", [](auto& s) { s.actions.actions[0].type = kActionNone; }},
      {"failure flag", [](auto& s) { s.flag = false; }},
  };
  for (const auto& c : cases) {
    // Starts each row from an undamaged service, so that drift from the previous row cannot cause
    // the change being checked.
    api.services.clear();
    auto& s = installed(MainService, kMainCmd);
    c.drift(s);
    Handle scm = 0;
    ASSERT_EQ(api.ScmConnect(scm), kSuccess);
    auto e = svc.ensure(scm, MainService, kExe, {});
    ASSERT_TRUE(e) << c.what;
    EXPECT_TRUE(e->changed) << c.what;
    // Closes the service handle by hand, since e lives until the end of the loop body, after
    // ScmClose.
    e->svc.reset();
    EXPECT_EQ(s.cfg.start_type, kServiceAutoStart) << c.what;
    EXPECT_EQ(s.cfg.display_name, "Lumivale Vigrel") << c.what;
    EXPECT_EQ(s.cfg.start_name, "LocalSystem") << c.what;
    EXPECT_TRUE(s.cfg.dependencies.empty()) << c.what;
    EXPECT_EQ(s.actions.actions.size(), 3u) << c.what;
    EXPECT_TRUE(s.flag) << c.what;
    // A second pass must find nothing to do; otherwise each later check would report a repair. The
    // temporary result closes its handle at the end of the statement.
    EXPECT_FALSE(svc.ensure(scm, MainService, kExe, {})->changed) << c.what;
    api.ScmClose(scm);
  }
}

// Recovery settings are best effort: a refused write does not fail ensure, yet changed stays true
// because a difference was found.
TEST_F(ServicesTest, EnsureIgnoresRecoverySettingErrorsButStillReportsAChange) {
  installed(MainService, kMainCmd).actions = {};
  api.fail["setactions lumivalevigrel"] = kAccessDenied;
  Handle scm = 0;
  ASSERT_EQ(api.ScmConnect(scm), kSuccess);
  auto e = svc.ensure(scm, MainService, kExe, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->changed);
  e->svc.reset();
  api.ScmClose(scm);
}

TEST_F(ServicesTest, EnsureReturnsConfigurationErrors) {
  installed(MainService, "\"C:\\old.exe\" run");
  Handle scm = 0;
  ASSERT_EQ(api.ScmConnect(scm), kSuccess);
  // Failures are added from the latest step to the earliest: write, then query, then open. Earlier
  // entries stay set, but each new one stops ensure sooner, so its code is the one returned.
  api.fail["changeconfig lumivalevigrel"] = kAccessDenied;
  EXPECT_EQ(CodeOf(svc.ensure(scm, MainService, kExe, {}).error()), kAccessDenied);
  api.fail["queryconfig lumivalevigrel"] = kInvalidHandle;
  EXPECT_EQ(CodeOf(svc.ensure(scm, MainService, kExe, {}).error()), kInvalidHandle);
  api.fail["open lumivalevigrel"] = kAccessDenied;  // not "does not exist": nothing is created
  EXPECT_EQ(CodeOf(svc.ensure(scm, MainService, kExe, {}).error()), kAccessDenied);
  api.ScmClose(scm);
}

TEST_F(ServicesTest, RepairRestoresClearedRecoveryActions) {
  auto& s = installed(MainService, kMainCmd);
  s.actions = {};
  // Missing recovery actions alone count as a repair, and a service that is already running is not
  // started again.
  auto r = svc.RepairService(MainService, kExe);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.repaired);
  EXPECT_EQ(s.actions.actions.size(), 3u);
  EXPECT_EQ(s.starts, 0);  // it was running
}

TEST_F(ServicesTest, RepairOfACorrectRunningServiceChangesNothing) {
  auto& s = installed(MainService, kMainCmd);
  auto r = svc.RepairService(MainService, kExe);
  ASSERT_TRUE(r.status);
  EXPECT_FALSE(r.repaired);
  // Settings are compared before anything is written, so a matching service sees no configuration
  // change at all.
  EXPECT_EQ(s.changes, 0);
}

TEST_F(ServicesTest, RepairRecreatesAndStartsADeletedService) {
  // RepairService takes no arguments for the service, so the recreated command line ends in the
  // default for its kind, here "watchdog".
  auto r = svc.RepairService(WatchdogService, kWatchdogExe);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.repaired);
  auto* w = api.find("LumivaleVigrelWatchdog");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->cfg.binary_path, "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe\" watchdog");
  EXPECT_EQ(w->state, 4u);
}

TEST_F(ServicesTest, RepairStartsAStoppedServiceUnlessItIsStarting) {
  auto& s = installed(MainService, kMainCmd, 1);
  auto r = svc.RepairService(MainService, kExe);
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.repaired);
  EXPECT_EQ(s.state, 4u);

  // A start already under way is left alone: repaired is false and the start count stays at 1,
  // from the first repair.
  s.state = 2;  // start pending
  r = svc.RepairService(MainService, kExe);
  EXPECT_FALSE(r.repaired);
  EXPECT_EQ(s.starts, 1);
}

TEST_F(ServicesTest, RepairReportsAStartFailureAsRepaired) {
  installed(MainService, kMainCmd, 1);
  api.fail["start lumivalevigrel"] = kAccessDenied;
  auto r = svc.RepairService(MainService, kExe);
  // repaired says that something needed fixing, not that the fix worked, so callers have to look
  // at status as well.
  EXPECT_TRUE(r.repaired);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "Access is denied.");

  // Covers a service that was seen as stopped but is running by the time the start is issued; the
  // goal is met, so status is success.
  api.fail["start lumivalevigrel"] = kServiceAlreadyRunning;
  r = svc.RepairService(MainService, kExe);
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.repaired);
}

// A stored command line keeps its path only if the file name is the one expected for that kind,
// ignoring case, and the arguments are exactly the default ones. Otherwise the given executable
// replaces it, so an extra -listen, a missing "run" or the other service's executable each lead
// back to the given path.
TEST_F(ServicesTest, RepairKeepsOnlyAnExpectedExecutableWithDefaultArguments) {
  struct Case {
    ServiceKind kind;
    std::string stored;
    std::string want;
  };
  const std::string given_main = kMainCmd;
  const std::string given_watchdog = "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe\" watchdog";
  const Case cases[] = {
      // Installed from another folder: kept.
      {MainService, "\"D:\\My Tools\\lumivale-vigrel.exe\" run", "\"D:\\My Tools\\lumivale-vigrel.exe\" run"},
      // Kept, though written back in the standard quoting.
      {MainService, "\"D:\\Tools\\lumivale-vigrel.exe\" run", "D:\\Tools\\lumivale-vigrel.exe run"},
      {MainService, "D:\\Tools\\LUMIVALE-VIGREL.EXE run", "D:\\Tools\\LUMIVALE-VIGREL.EXE run"},
      {WatchdogService, "D:\\x\\lumivale-vigrel-watchdog.exe watchdog", "D:\\x\\lumivale-vigrel-watchdog.exe watchdog"},
      // Anything else is what the repair is for.
      {MainService, "C:\\Users\\Public\\payload.exe run", given_main},
      {MainService, "\"D:\\Tools\\lumivale-vigrel.exe\" run -listen 0.0.0.0:53", given_main},
      {MainService, "\"D:\\Tools\\lumivale-vigrel.exe\"", given_main},
      {MainService, "D:\\Tools\\lumivale-vigrel.exe watchdog", given_main},
      {WatchdogService, "D:\\x\\lumivale-vigrel.exe watchdog", given_watchdog},
      {MainService, "   ", given_main},
  };
  for (const auto& c : cases) {
    api.services.clear();
    auto& s = installed(c.kind, c.stored);
    auto r = svc.RepairService(c.kind, c.kind == MainService ? kExe : kWatchdogExe);
    ASSERT_TRUE(r.status) << c.stored;
    EXPECT_EQ(s.cfg.binary_path, c.want) << c.stored;
    // repaired follows the stored text, not the meaning: the quoted D:\Tools path has no spaces
    // and is rewritten without quotes, so it counts as repaired although the executable is kept.
    EXPECT_EQ(r.repaired, c.want != c.stored) << c.stored;
  }
}

TEST_F(ServicesTest, StartServiceTreatsAlreadyRunningAsSuccess) {
  installed(MainService, kMainCmd);
  EXPECT_TRUE(svc.StartService(MainService));
  auto st = svc.StartService(WatchdogService);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "The specified service does not exist as an installed service.");
  EXPECT_EQ(CodeOf(st.error()), kServiceDoesNotExist);
}

TEST_F(ServicesTest, AnyKindOtherThanOneIsTheMainService) {
  installed(MainService, kMainCmd, 1);
  // 7 matches no known kind and falls back to the main service, which the query then shows as
  // running.
  ASSERT_TRUE(svc.StartService(static_cast<ServiceKind>(7)));
  EXPECT_EQ(*svc.Query(MainService), 4u);
}

TEST_F(ServicesTest, QueryAndRemove) {
  EXPECT_EQ(CodeOf(svc.Query(MainService).error()), kServiceDoesNotExist);
  // Removing a service that does not exist is a success, so removal can be repeated.
  EXPECT_TRUE(svc.Remove(MainService));  // nothing to remove

  installed(MainService, kMainCmd).stop_pending_queries = 2;
  EXPECT_EQ(*svc.Query(MainService), 4u);
  ASSERT_TRUE(svc.Remove(MainService));
  EXPECT_EQ(api.find("LumivaleVigrel"), nullptr);
  // Remove waits for the stop before it deletes: of the two queries the first is still pending,
  // which costs one sleep.
  EXPECT_EQ(sleeps.size(), 1u);

  installed(MainService, kMainCmd);
  api.fail["delete lumivalevigrel"] = kServiceMarkedForDelete;
  EXPECT_EQ(CodeOf(svc.Remove(MainService).error()), kServiceMarkedForDelete);

  api.fail["open lumivalevigrel"] = kAccessDenied;  // still hardened: not gone
  // A refused open does not prove the service is absent, so it must not be turned into the success
  // that a missing service gets.
  EXPECT_EQ(CodeOf(svc.Remove(MainService).error()), kAccessDenied);
  EXPECT_NE(api.find("LumivaleVigrel"), nullptr);
}

TEST_F(ServicesTest, WaitStoppedGivesUpAfterItsLimit) {
  installed(MainService, kMainCmd).stop_pending_queries = 1'000'000;
  auto start = clock.Mono();
  ASSERT_TRUE(svc.Remove(MainService));
  // 40 sleeps of 250 ms make up the 10 s limit. When it runs out, Remove goes on to delete the
  // service and still succeeds.
  EXPECT_EQ(clock.Mono() - start, std::chrono::seconds(10));
  EXPECT_EQ(sleeps.size(), 40u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(250));
}

TEST_F(ServicesTest, StopServiceWaitsForStoppedAtMostTwentyQueries) {
  installed(MainService, kMainCmd).stop_pending_queries = 3;
  svc.StopService(MainService);
  ASSERT_EQ(run.calls.size(), 4u);  // stop, then query until STOPPED
  EXPECT_EQ(run.calls[0], (Call{"sc.exe", {"stop", "LumivaleVigrel"}}));
  EXPECT_EQ(run.calls[3], (Call{"sc.exe", {"query", "LumivaleVigrel"}}));
  EXPECT_EQ(sleeps.size(), 2u);

  run.calls.clear();
  sleeps.clear();
  installed(MainService, kMainCmd).stop_pending_queries = 1'000'000;
  svc.StopService(MainService);
  // One stop plus 20 queries. This wait is bounded by a count rather than by the clock, and it
  // also sleeps after the last query, hence 20 sleeps.
  EXPECT_EQ(run.calls.size(), 21u);
  EXPECT_EQ(sleeps.size(), 20u);

  run.calls.clear();
  api.services.clear();  // not installed: the stop fails and nothing waits
  svc.StopService(MainService);
  EXPECT_EQ(run.calls.size(), 1u);
}

TEST_F(ServicesTest, ServiceStatusReadsTheStateLine) {
  EXPECT_EQ(svc.ServiceStatus(), "not installed");
  installed(MainService, kMainCmd, 1);
  EXPECT_EQ(svc.ServiceStatus(), "stopped (Windows service)");
  api.find("LumivaleVigrel")->state = 4;
  EXPECT_EQ(svc.ServiceStatus(), "running (Windows service)");
  // The query succeeds but has no state line, so the service is known to exist while its state is
  // not, and the plain "installed" text is used.
  run.handler = [](const std::string&, const std::vector<std::string>&) {
    return RunResult{"\r\nSERVICE_NAME: LumivaleVigrel\r\n  TYPE : 10\r\n", Ok()};
  };
  EXPECT_EQ(svc.ServiceStatus(), "installed (Windows service)");
}

TEST_F(ServicesTest, HardenAndUnhardenRoundTrip) {
  auto& s = installed(MainService, kMainCmd);
  // Cleared first so that the check after Harden shows the flag being set rather than left over
  // from installed().
  s.flag = false;
  ASSERT_TRUE(svc.Harden());  // the watchdog is not installed: skipped silently
  EXPECT_EQ(s.sddl, kHardenedSDDL);
  EXPECT_TRUE(s.flag);
  for (const auto& base : {kMinimal, kNetwork}) {
    // Each service gets its own key under both SafeBoot branches, one for each kind of safe mode;
    // the service that is not installed gets neither.
    auto v = api.Value(base + "LumivaleVigrel", "");
    ASSERT_TRUE(v) << base;
    EXPECT_EQ(v->type, RegType::String);
    EXPECT_EQ(v->text, "Service");
    EXPECT_FALSE(api.HasKey(base + "LumivaleVigrelWatchdog"));
  }
  EXPECT_EQ(run.calls[1], (Call{"sc.exe", {"failureflag", "LumivaleVigrel", "1"}}));
  EXPECT_EQ(run.calls[2], (Call{"sc.exe", {"sdset", "LumivaleVigrel", std::string(kHardenedSDDL)}}));
  // The query decides whether a service is touched. For the watchdog it fails, so no failureflag
  // or sdset call follows and the total stays at 4.
  EXPECT_EQ(run.calls[3], (Call{"sc.exe", {"query", "LumivaleVigrelWatchdog"}}));
  EXPECT_EQ(run.calls.size(), 4u);

  ASSERT_TRUE(svc.Unharden());
  EXPECT_EQ(s.sddl, kRestoredSDDL);
  EXPECT_TRUE(s.flag);  // the failure flag stays
  EXPECT_FALSE(api.HasKey(kMinimal + "LumivaleVigrel"));
  EXPECT_FALSE(api.HasKey(kNetwork + "LumivaleVigrel"));
  // Only the key named after the service is deleted. The parent holds the safe mode entries of the
  // rest of Windows and must survive.
  EXPECT_TRUE(api.HasKey("SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal"));
}

TEST_F(ServicesTest, HardenCollectsEveryFailureInOrder) {
  installed(MainService, kMainCmd);
  installed(WatchdogService, "\"C:\\w\\lumivale-vigrel-watchdog.exe\" watchdog");
  api.fail["regcreate " + fake::lower(kMinimal) + "lumivalevigrel"] = kAccessDenied;
  api.fail["regset " + fake::lower(kNetwork) + "lumivalevigrelwatchdog"] = kAccessDenied;
  // Fails one command for one service and passes the rest to the emulator, so the later steps have
  // real effects to check.
  run.handler = [this](const std::string& name, const std::vector<std::string>& args) {
    if (args[0] == "sdset" && args[1] == "LumivaleVigrel") {
      return ScriptedRunner::Failure(name, args, 5, "[SC] SetServiceObjectSecurity FAILED 5:\r\n\r\nAccess is denied.");
    }
    return EmulateSc(api, args);
  };
  // Failures are joined with "; " in the order they happen: the main service's safe boot key, its
  // sdset, then the watchdog's value. The safe boot messages name the branch but not the service.
  auto st = svc.Harden();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "safeboot Minimal: Access is denied.; "
            "sc.exe sdset LumivaleVigrel " + std::string(kHardenedSDDL) +
                ": exit status 5 [SC] SetServiceObjectSecurity FAILED 5:\r\n\r\nAccess is denied.; "
                "safeboot Network: Access is denied.");
  // Every step still ran.
  EXPECT_TRUE(api.HasKey(kNetwork + "LumivaleVigrel"));
  // The watchdog is still processed in full after two failures on the main service.
  EXPECT_TRUE(api.HasKey(kMinimal + "LumivaleVigrelWatchdog"));
  EXPECT_EQ(api.find("LumivaleVigrelWatchdog")->sddl, kHardenedSDDL);
}

TEST_F(ServicesTest, UnhardenWithNothingInstalledSucceeds) {
  // Safe boot keys that are not there do not count as errors, and with both queries failing no
  // sdset is sent.
  ASSERT_TRUE(svc.Unharden());
  EXPECT_EQ(run.calls, (std::vector<Call>{{"sc.exe", {"query", "LumivaleVigrel"}},
                                          {"sc.exe", {"query", "LumivaleVigrelWatchdog"}}}));
}

TEST_F(ServicesTest, UnhardenRemovesSafeBootKeysEvenWithoutTheServiceAndCollectsErrors) {
  api.SetString(kMinimal + "LumivaleVigrelWatchdog", "", "Service");
  api.SetString(kNetwork + "LumivaleVigrel", "", "Service");
  // The main service is handled first, so this failure comes before the watchdog's turn; its key
  // under Minimal must still be gone afterwards.
  api.fail["regremovekey " + fake::lower(kNetwork) + "lumivalevigrel"] = kAccessDenied;
  auto st = svc.Unharden();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "safeboot Network: Access is denied.");
  EXPECT_FALSE(api.HasKey(kMinimal + "LumivaleVigrelWatchdog"));
}

}  // namespace
}  // namespace vigrel::platform::windows
