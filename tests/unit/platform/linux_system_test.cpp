// Services, system DNS, tray and router addresses on Linux, over a made-up
// file tree and a runner that stands in for systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using Call = std::vector<std::string>;

// Stands in for systemctl and resolvectl alike: it starts nothing, records each command and
// answers from its public fields. A test sets the fields, acts, then checks `calls` or
// `changes()`. The record only grows, so tests clear `calls` before a step whose commands they
// want to see alone.
class FakeSystemctl : public Runner {
 public:
  // Each entry is the program name followed by its arguments, so `c[0]` is the program and `c[1]`
  // the verb. Refused calls are recorded too.
  std::vector<Call> calls;
  // systemctl's answer to `show` and `is-enabled`.
  std::string load = "loaded", active = "active", enabled = "enabled";
  // Asked about each call with the whole command. A predicate stays in force until the test
  // replaces it.
  std::function<bool(const Call&)> fails = [](const Call&) { return false; };
  // resolvectl's answers, by its first argument.
  std::map<std::string, std::string> resolvectl;

  // Needs at least one argument, because `args[0]` is read without a check.
  RunResult Run(const std::string& name, const std::vector<std::string>& args) override {
    Call c{name};
    c.insert(c.end(), args.begin(), args.end());
    calls.push_back(c);
    RunResult r;
    // A refused call returns before any answer is filled in, so the caller gets a failed status
    // and no output.
    if (fails(c)) {
      r.status = Fail(Error(name + " " + args[0] + ": exit status 1 refused"));
      return r;
    }
    // The answer ignores which unit was asked about, so both services appear to be in the same
    // state.
    if (args[0] == "show") r.output = "LoadState=" + load + "\nActiveState=" + active + "\n";
    if (args[0] == "is-enabled") r.output = enabled + "\n";
    // Only a call with a single argument is a query. A key the test did not set reads as an empty
    // string, and the call still succeeds.
    if (name == "resolvectl" && args.size() == 1) r.output = resolvectl[args[0]];
    return r;
  }
  // The calls other than the read-only ones.
  std::vector<Call> changes() const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      // Size 2 means the program plus one argument. `resolvectl dns` is therefore dropped as a
      // query, while `resolvectl default-route eth0 no`, of size 4, is kept as a change.
      if (c[1] != "show" && c[1] != "is-enabled" && !(c[0] == "resolvectl" && c.size() == 2)) out.push_back(c);
    }
    return out;
  }
};

// Gives each test its own empty directory to use as "/" and its own fake runner. Paths passed to
// the helpers must be relative, since joining an absolute path to `root` would replace `root`
// altogether.
class LinuxTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time apart. Removing the
    // directory first clears what an aborted run with the same id may have left.
    root = fs::temp_directory_path() / ("vigrel-linux-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  // Creates missing parent directories and follows a symlink at `rel`, so the link's target is
  // what gets written. The explicit chmod makes the mode exact whatever the umask is.
  void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
    chmod((root / rel).c_str(), mode);
  }
  // A missing file reads as an empty string, so use `exists` to tell absent from empty.
  std::string read(const std::string& rel) {
    std::ifstream f(root / rel, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Does not follow links, so a dangling symlink still counts as present.
  bool exists(const std::string& rel) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(root / rel, ec));
  }
  fs::path root;
  FakeSystemctl sys;
};

// The exact bytes expected from both a fresh install and a repair. `StartLimitIntervalSec=0` turns
// off systemd's start rate limit, so `Restart=always` keeps trying every 3 seconds however often
// the service dies.
constexpr const char* kMainUnitText =
    "[Unit]\n"
    "Description=Lumivale Vigrel (crime and harm prevention from Lumivale)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "StartLimitIntervalSec=0\n"
    "\n[Service]\n"
    "ExecStart=/opt/lumivale-vigrel/lumivale-vigrel run\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "NoNewPrivileges=yes\n"
    "PrivateTmp=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectControlGroups=yes\n"
    "\n[Install]\n"
    "WantedBy=multi-user.target\n";

TEST_F(LinuxTree, InstallWritesTheUnitAndEnablesAndRestartsIt) {
  LinuxServices s(sys, root);
  // The extra argument list is empty, yet the unit's command ends in `run`: the service kind
  // supplies that word, and `watchdog` for the other service.
  ASSERT_TRUE(s.Install(MainService, "/opt/lumivale-vigrel/lumivale-vigrel", {}));
  EXPECT_EQ(read("etc/systemd/system/lumivale-vigrel.service"), kMainUnitText);
  // The order matters: systemd has to reload its units before it can enable and start one whose
  // file has just been written.
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "daemon-reload"},
                                         Call{"systemctl", "enable", "lumivale-vigrel.service"},
                                         Call{"systemctl", "restart", "lumivale-vigrel.service"}));

  ASSERT_TRUE(s.Install(WatchdogService, "/opt/lumivale-vigrel/lumivale-vigrel-watchdog", {}));
  std::string wd = read("etc/systemd/system/lumivale-vigrel-watchdog.service");
  // The newlines at both ends pin the whole line, so extra arguments or a prefix would fail the
  // match.
  EXPECT_THAT(wd, ::testing::HasSubstr("\nExecStart=/opt/lumivale-vigrel/lumivale-vigrel-watchdog watchdog\n"));
  struct stat st;
  ASSERT_EQ(stat((root / "etc/systemd/system/lumivale-vigrel.service").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A failure in the last step must reach the caller, even though the file was written and the
  // unit enabled.
  sys.fails = [](const Call& c) { return c[1] == "restart"; };
  EXPECT_FALSE(s.Install(MainService, "/opt/lumivale-vigrel/lumivale-vigrel", {}));
}

// Has the real systemd parse the generated text, which the string comparisons cannot do. Machines
// without the tool skip it.
TEST_F(LinuxTree, WrittenUnitsPassSystemdsOwnCheck) {
  if (FindTool("systemd-analyze").empty()) GTEST_SKIP() << "no systemd-analyze";
  // The executable must exist for the check; any will do.
  const std::string exe = FindTool("true");
  LinuxServices s(sys, root);
  for (auto kind : {MainService, WatchdogService}) {
    ASSERT_TRUE(s.Install(kind, exe, {}));
    // Only this call starts a real process; the install above still goes through the fake.
    RunResult r = NewProcessRunner({})->Run("systemd-analyze", {"verify", s.UnitPath(kind).string()});
    EXPECT_TRUE(r.ok()) << r.status.error().message();
  }
}

// Checks that quoting and parsing are inverses. The words include characters that systemd would
// otherwise interpret: spaces, quotes, backslashes, `%` specifiers, `$` variables and `;`
// separators.
TEST(LinuxUnits, ExecStartReadsBackWhatWasWritten) {
  const std::vector<std::vector<std::string>> cases = {
      {"/opt/lumivale-vigrel/lumivale-vigrel", "run"},
      {"/opt/with space/vigrel", "run", "-listen", "127.0.0.1:53"},
      {"/opt/odd\"quote\\back/v", "a%b", "$HOME", "semi;colon"},
  };
  for (const auto& words : cases) {
    std::string text = UnitText(MainService, words[0], {words.begin() + 1, words.end()});
    EXPECT_EQ(UnitExecStart(text), words) << text;
  }
  // A command whose path is not absolute gives the same empty result as a unit without an
  // ExecStart line, so callers have one case to handle.
  EXPECT_TRUE(UnitExecStart("[Service]\nExecStart=relative run\n").empty());
  EXPECT_TRUE(UnitExecStart("[Service]\n").empty());
}

TEST_F(LinuxTree, RemoveStopsDisablesAndDeletesAndIsFineWhenAbsent) {
  LinuxServices s(sys, root);
  // Removing what was never installed succeeds and changes nothing through systemctl.
  ASSERT_TRUE(s.Remove(MainService));
  EXPECT_TRUE(sys.changes().empty());

  ASSERT_TRUE(s.Install(WatchdogService, "/opt/v", {}));
  // Hardening adds a drop-in directory beside the unit, which removal has to delete as well.
  ASSERT_TRUE(s.Harden());
  sys.calls.clear();
  sys.fails = [](const Call& c) { return c[1] == "stop"; };  // a unit that never ran
  ASSERT_TRUE(s.Remove(WatchdogService));
  // The failed stop neither ends the sequence nor fails the removal. The reload comes last, so
  // systemd forgets the deleted unit.
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "stop", "lumivale-vigrel-watchdog.service"},
                                         Call{"systemctl", "disable", "lumivale-vigrel-watchdog.service"},
                                         Call{"systemctl", "daemon-reload"}));
  EXPECT_FALSE(exists("etc/systemd/system/lumivale-vigrel-watchdog.service"));
  EXPECT_FALSE(exists("etc/systemd/system/lumivale-vigrel-watchdog.service.d"));
}

// `Query` reduces systemd's states to service codes, while `ServiceStatus` keeps systemd's own
// word. For example, `reloading` gives `ServiceRunning` from the first and `reloading (systemd
// service)` from the second.
TEST_F(LinuxTree, QueryAndStatusFollowActiveState) {
  LinuxServices s(sys, root);
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"active", ServiceRunning},         {"reloading", ServiceRunning}, {"activating", ServiceStartPending},
      {"deactivating", ServiceStopPending}, {"inactive", ServiceStopped}, {"failed", ServiceStopped},
  };
  for (const auto& [state, want] : cases) {
    sys.active = state;
    auto q = s.Query(WatchdogService);
    ASSERT_TRUE(q) << state;
    EXPECT_EQ(*q, want) << state;
    EXPECT_EQ(s.ServiceStatus(), state + " (systemd service)");
  }
  // ActiveState is `inactive` for a stopped unit and for an absent one; LoadState is what tells
  // them apart.
  sys.load = "not-found";
  sys.active = "inactive";
  EXPECT_FALSE(s.Query(MainService));
  EXPECT_EQ(s.ServiceStatus(), "not installed");
  // When systemctl itself fails, the status text is the same as for a missing unit.
  sys.fails = [](const Call&) { return true; };
  EXPECT_EQ(s.ServiceStatus(), "not installed");
}

TEST_F(LinuxTree, RepairRewritesAMaskedOrChangedUnitKeepingItsExecutable) {
  LinuxServices s(sys, root);
  // Up to date, enabled and running: nothing to do.
  ASSERT_TRUE(s.Install(MainService, "/opt/lumivale-vigrel/lumivale-vigrel", {}));
  sys.calls.clear();
  // The path passed here differs from the installed one on purpose: a healthy unit must not be
  // rewritten to point at it.
  auto r = s.RepairService(MainService, "/elsewhere/vigrel");
  EXPECT_FALSE(r.repaired);
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(sys.changes().empty());

  // Edited by hand: rewritten for the executable it was installed from.
  write("etc/systemd/system/lumivale-vigrel.service",
        "[Service]\nExecStart=\"/srv/my vigrel/v\" run -listen 10.0.0.1:53\nRestart=no\n");
  // Both the executable and its extra arguments are taken from the edited unit, so a custom listen
  // address survives the repair. The path passed in is not used.
  r = s.RepairService(MainService, "/elsewhere/vigrel");
  EXPECT_TRUE(r.repaired);
  EXPECT_EQ(UnitExecStart(read("etc/systemd/system/lumivale-vigrel.service")),
            (std::vector<std::string>{"/srv/my vigrel/v", "run", "-listen", "10.0.0.1:53"}));

  // Masked, disabled and stopped.
  fs::remove(root / "etc/systemd/system/lumivale-vigrel.service");
  // A link to /dev/null is how systemd masks a unit. The repair has to replace the link, since
  // text written through it would be lost. The link holds no command to keep, so this time the
  // path passed in is used.
  fs::create_symlink("/dev/null", root / "etc/systemd/system/lumivale-vigrel.service");
  sys.enabled = "masked";
  sys.active = "inactive";
  sys.calls.clear();
  r = s.RepairService(MainService, "/opt/lumivale-vigrel/lumivale-vigrel");
  EXPECT_TRUE(r.repaired);
  EXPECT_TRUE(r.status);
  EXPECT_EQ(read("etc/systemd/system/lumivale-vigrel.service"), kMainUnitText);
  // An inactive unit is started, where a fresh install uses restart.
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "daemon-reload"},
                                         Call{"systemctl", "enable", "lumivale-vigrel.service"},
                                         Call{"systemctl", "start", "lumivale-vigrel.service"}));

  // The fake still answers masked and inactive although the file is now right, so the repair runs
  // again and reaches `start`. `repaired` says that work was needed, and `status` says whether it
  // succeeded.
  sys.fails = [](const Call& c) { return c[1] == "start"; };
  r = s.RepairService(MainService, "/opt/lumivale-vigrel/lumivale-vigrel");
  EXPECT_TRUE(r.repaired);
  EXPECT_FALSE(r.status);
}

TEST_F(LinuxTree, HardenAddsAndUnhardenTakesBackTheStopRefusal) {
  LinuxServices s(sys, root);
  ASSERT_TRUE(s.Unharden());  // nothing installed
  // With no unit installed there is nothing to attach a drop-in to, so hardening succeeds without
  // a reload.
  ASSERT_TRUE(s.Harden());
  EXPECT_TRUE(sys.changes().empty());

  ASSERT_TRUE(s.Install(MainService, "/opt/v", {}));
  sys.calls.clear();
  ASSERT_TRUE(s.Harden());  // the watchdog is not installed: skipped
  // `RefuseManualStop=yes` makes systemd turn down an explicit `systemctl stop`. It sits in a
  // drop-in so that the unit file itself stays as installed.
  EXPECT_EQ(read("etc/systemd/system/lumivale-vigrel.service.d/lumivale-vigrel-harden.conf"),
            "[Unit]\nRefuseManualStop=yes\n");
  EXPECT_FALSE(exists("etc/systemd/system/lumivale-vigrel-watchdog.service.d"));
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "daemon-reload"}));
  sys.calls.clear();
  ASSERT_TRUE(s.Harden());  // already hardened
  EXPECT_TRUE(sys.changes().empty());

  ASSERT_TRUE(s.Unharden());
  EXPECT_FALSE(exists("etc/systemd/system/lumivale-vigrel.service.d"));
  EXPECT_EQ(read("etc/systemd/system/lumivale-vigrel.service"), UnitText(MainService, "/opt/v", {}));
  // The second `Harden` made no changes, so this single reload belongs to `Unharden`.
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "daemon-reload"}));
}

// ---------------------------------------------------------------------------
// System DNS

TEST_F(LinuxTree, PlainResolvConfIsTakenOverAndPutBackByteForByte) {
  // The comment line, the trailing blank line and the unusual mode 0640 are there to show any loss
  // in the round trip.
  const std::string before = "# by hand\nnameserver 192.168.1.1\nsearch home.lan\noptions edns0\n\n";
  write("etc/resolv.conf", before, 0640);
  LinuxDNS d(sys, root);
  EXPECT_FALSE(d.DNSApplied());
  // An empty record means that no earlier takeover is known. The returned record holds what
  // `RestoreDNS` needs, and the caller must keep it and pass it to later calls.
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status) << a.status.error().message();
  EXPECT_TRUE(d.DNSApplied());
  const std::string ours = read("etc/resolv.conf");
  // Only the nameserver lines are replaced, by the two loopback addresses. The search and options
  // lines are carried over so that name lookups behave as before.
  EXPECT_THAT(ours, ::testing::HasSubstr("\nnameserver 127.0.0.1\nnameserver ::1\nsearch home.lan\noptions edns0\n"));
  // A plain file needs no service, so not even a read-only query is made.
  EXPECT_TRUE(sys.calls.empty());

  // Applying again, or after something rewrote the file, keeps the first
  // record.
  auto again = d.ApplyDNS(a.record);
  EXPECT_EQ(again.record, a.record);
  write("etc/resolv.conf", "nameserver 8.8.8.8\n");
  EXPECT_FALSE(d.DNSApplied());
  again = d.ApplyDNS(a.record);
  EXPECT_EQ(again.record, a.record);
  EXPECT_TRUE(d.DNSApplied());

  ASSERT_TRUE(d.RestoreDNS(a.record));
  EXPECT_EQ(read("etc/resolv.conf"), before);
  struct stat st;
  ASSERT_EQ(stat((root / "etc/resolv.conf").c_str(), &st), 0);
  // The mode comes from the record: the file rewritten in between had 0644.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LinuxTree, SymlinkedResolvConfComesBackAsTheSameLink) {
  write("run/resolvconf/resolv.conf", "nameserver 10.1.1.1\n");
  fs::create_directories(root / "etc");
  fs::create_symlink("../run/resolvconf/resolv.conf", root / "etc/resolv.conf");
  LinuxDNS d(sys, root);
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  // The link is replaced by a regular file. Writing through it would have changed a file that
  // belongs to another program.
  EXPECT_FALSE(fs::is_symlink(root / "etc/resolv.conf"));
  EXPECT_EQ(read("run/resolvconf/resolv.conf"), "nameserver 10.1.1.1\n");  // the target is untouched
  EXPECT_TRUE(d.DNSApplied());
  ASSERT_TRUE(d.RestoreDNS(a.record));
  ASSERT_TRUE(fs::is_symlink(root / "etc/resolv.conf"));
  // Compares the link's own text, so a relative link must not come back as an absolute one.
  EXPECT_EQ(fs::read_symlink(root / "etc/resolv.conf"), "../run/resolvconf/resolv.conf");

  // No file at all: none afterwards either.
  fs::remove(root / "etc/resolv.conf");
  // The absence of the file is itself recorded, so restoring deletes ours instead of leaving an
  // empty one.
  a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  ASSERT_TRUE(d.RestoreDNS(a.record));
  EXPECT_FALSE(exists("etc/resolv.conf"));
}

TEST_F(LinuxTree, ResolvedGetsADropInARestartAndNoOtherDefaultRoute) {
  write("run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
  write("run/systemd/resolve/resolv.conf", "nameserver 192.168.1.1\n");
  fs::create_directories(root / "etc");
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", root / "etc/resolv.conf");
  // Only eth0 is a default route, so only eth0 may be switched off and recorded. The Global lines
  // describe no link.
  sys.resolvectl["default-route"] = "Global\n  Protocols: +LLMNR\nLink 2 (eth0): yes\nLink 3 (wlan0): no\n";
  // The `#router.lan` suffix is a server name for DNS over TLS and must not end up in the address.
  sys.resolvectl["dns"] = "Global: 127.0.0.1 ::1\nLink 2 (eth0): 192.168.1.1 fd00::1#router.lan\nLink 3 (wlan0): 10.0.0.1\n";
  LinuxDNS d(sys, root);
  EXPECT_EQ(d.NetworkDNS().servers, std::vector<std::string>{"192.168.1.1"});  // not ours yet: resolved's list
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  // `Domains=~.` routes every name to these servers in preference to those of the links.
  EXPECT_EQ(read("etc/systemd/resolved.conf.d/lumivale-vigrel.conf"), "[Resolve]\nDNS=127.0.0.1 ::1\nDomains=~.\n");
  // A link left as a default route would still get queries beside the agent.
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "restart", "systemd-resolved.service"},
                                         Call{"resolvectl", "default-route", "eth0", "no"}));
  EXPECT_EQ(fs::read_symlink(root / "etc/resolv.conf"), "../run/systemd/resolve/stub-resolv.conf");
  // The record names just the links that were switched off. Adding wlan0 would make the restore
  // turn on a default route that was off before.
  EXPECT_EQ(a.record, R"({"resolved":true,"resolvedLinks":["eth0"]})");

  // Applied only once resolved uses the agent alone.
  EXPECT_FALSE(d.DNSApplied());
  // Our addresses beside another server do not count as applied, since queries could still go
  // elsewhere.
  write("run/systemd/resolve/resolv.conf", "nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.168.1.1\n");
  EXPECT_FALSE(d.DNSApplied());
  write("run/systemd/resolve/resolv.conf", "# resolved\nnameserver 127.0.0.1\nnameserver ::1\n");
  EXPECT_TRUE(d.DNSApplied());
  // resolved lists the links' servers no more; they are still the network's.
  EXPECT_EQ(d.NetworkDNS().servers, (std::vector<std::string>{"192.168.1.1", "fd00::1", "10.0.0.1"}));

  sys.calls.clear();
  sys.resolvectl["default-route"] = "Link 2 (eth0): no\nLink 3 (wlan0): no\n";
  // No link is a default route any more, yet eth0 must stay in the record, or the restore would
  // leave it switched off.
  EXPECT_EQ(d.ApplyDNS(a.record).record, a.record);
  EXPECT_TRUE(sys.changes().empty());  // already in place: no restart

  ASSERT_TRUE(d.RestoreDNS(a.record));
  EXPECT_FALSE(exists("etc/systemd/resolved.conf.d/lumivale-vigrel.conf"));
  EXPECT_THAT(sys.changes(), ElementsAre(Call{"systemctl", "restart", "systemd-resolved.service"},
                                         Call{"resolvectl", "default-route", "eth0", "yes"}));
  EXPECT_EQ(fs::read_symlink(root / "etc/resolv.conf"), "../run/systemd/resolve/stub-resolv.conf");

  sys.fails = [](const Call&) { return true; };
  auto failed = d.ApplyDNS("{\"resolved\":true}");
  EXPECT_FALSE(failed.status);
  // When a takeover fails, the earlier record comes back unchanged, so a caller that stores the
  // result does not lose the way back.
  EXPECT_EQ(failed.record, "{\"resolved\":true}");
}

TEST_F(LinuxTree, TheNetworksServersOutliveThePlainTakeover) {
  // The loopback entry is there to be filtered out: it names a local stub, not a server of the
  // network.
  write("etc/resolv.conf", "nameserver 192.168.1.1\nnameserver 127.0.0.53\nsearch home.lan\n");
  LinuxDNS d(sys, root);
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  EXPECT_TRUE(d.DNSApplied());
  auto net = d.NetworkDNS();
  EXPECT_EQ(net.servers, std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(net.search_domains, std::vector<std::string>{"home.lan"});
  // Applying over our own file keeps them; a DHCP client's new file brings new ones.
  ASSERT_TRUE(d.ApplyDNS(a.record).status);
  EXPECT_EQ(d.NetworkDNS().servers, std::vector<std::string>{"192.168.1.1"});
  write("etc/resolv.conf", "nameserver 10.9.9.9\nnameserver 127.0.0.1\n");
  EXPECT_EQ(d.NetworkDNS().servers, std::vector<std::string>{"10.9.9.9"});
  ASSERT_TRUE(d.ApplyDNS(a.record).status);
  EXPECT_TRUE(d.DNSApplied());
  EXPECT_EQ(d.NetworkDNS().servers, std::vector<std::string>{"10.9.9.9"});
  // The network's server is kept in a comment line, which resolvers ignore, directly above the
  // loopback entries.
  EXPECT_THAT(read("etc/resolv.conf"), ::testing::HasSubstr("# network nameserver 10.9.9.9\nnameserver 127.0.0.1\n"));
  ASSERT_TRUE(d.RestoreDNS(a.record));
  // The original file comes back, not the later DHCP one, because the record still dates from the
  // first takeover.
  EXPECT_EQ(read("etc/resolv.conf"), "nameserver 192.168.1.1\nnameserver 127.0.0.53\nsearch home.lan\n");
}

TEST_F(LinuxTree, NetworkManagerIsToldToLeaveResolvConfAlone) {
  // The header line is the only sign of NetworkManager in this tree.
  const std::string before = "# Generated by NetworkManager\nnameserver 192.168.1.1\n";
  write("etc/resolv.conf", before);
  LinuxDNS d(sys, root);
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  EXPECT_EQ(read("etc/NetworkManager/conf.d/lumivale-vigrel.conf"), "[main]\ndns=none\nrc-manager=unmanaged\n");
  // Checks `calls` rather than `changes()`, so a read-only query would fail it too. The reload
  // makes NetworkManager read the new setting, which stops it from rewriting the file.
  EXPECT_THAT(sys.calls, ElementsAre(Call{"systemctl", "reload", "NetworkManager.service"}));
  EXPECT_TRUE(d.DNSApplied());
  ASSERT_TRUE(d.RestoreDNS(a.record));
  EXPECT_EQ(read("etc/resolv.conf"), before);
  EXPECT_FALSE(exists("etc/NetworkManager/conf.d/lumivale-vigrel.conf"));
}

TEST_F(LinuxTree, RestoreWithoutARecordOfOurFileSaysSo) {
  write("etc/resolv.conf", "nameserver 192.168.1.1\n");
  LinuxDNS d(sys, root);
  auto a = d.ApplyDNS("");
  ASSERT_TRUE(a.status);
  // With our file in place, a record that lacks the original, or is not JSON, must be reported as
  // a failure. The valid record must still work afterwards.
  EXPECT_FALSE(d.RestoreDNS("{}"));
  EXPECT_FALSE(d.RestoreDNS("not json"));
  EXPECT_TRUE(d.RestoreDNS(a.record));
}

// ---------------------------------------------------------------------------
// Tray and router mode

TEST_F(LinuxTree, TrayStartsAtSignInAndRemovalEndsItsProcesses) {
  const fs::path tray = root / "opt/lumivale-vigrel/lumivale-vigrel-tray";
  fs::create_directories(tray.parent_path());
  // A copy of a real program lets the test run a process whose executable is the tray file.
  fs::copy_file(FindTool("sleep"), tray);
  LinuxTray t(root, tray);
  ASSERT_TRUE(t.InstallTray(tray));
  EXPECT_THAT(read("etc/xdg/autostart/lumivale-vigrel-tray.desktop"),
              ::testing::HasSubstr("\nExec=\"" + tray.string() + "\"\n"));

  // The child sleeps for 30 seconds, long enough to be running when removal looks for it. The
  // parent polls for at most about a second, 200 times 5 ms, until the exec shows in /proc.
  pid_t pid = fork();
  if (pid == 0) {
    execl(tray.c_str(), "lumivale-vigrel-tray", "30", nullptr);
    // Reached only if exec fails. `_exit` keeps the child from running the test program's own
    // cleanup.
    _exit(127);
  }
  // The child's image is the tray file once exec has happened.
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != tray; ++i) usleep(5000);
  // RemoveTray looks at the real /proc: give it this machine's.
  LinuxTray real("/", tray);
  real.RemoveTray();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a killed child from one that simply slept to its end, which would have exited normally.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists(tray));
  // The autostart entry was installed under the test root, so the object with that root has to
  // remove it. The tray file is already gone by now, which must not get in the way.
  t.RemoveTray();
  EXPECT_FALSE(exists("etc/xdg/autostart/lumivale-vigrel-tray.desktop"));
}

TEST_F(LinuxTree, RouterModeAnswersOnLoopbackAndTheDefaultRouteInterfaces) {
  write("proc/net/route",
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth1\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  // Both rows have an all-zero destination of length 0, but the one on lo has no gateway and
  // carries the kernel's reject flag, so only wlan0 counts.
  write("proc/net/ipv6_route",
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
        "00000400 00000001 00000000 00000003 wlan0\n"
        "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
        "ffffffff 00000001 00000000 00200200 lo\n");
  auto ifaces = DefaultRouteInterfaces(root);
  EXPECT_THAT(ifaces, ElementsAre("eth0", "wlan0"));
  std::vector<IfAddr> addrs = {
      {"eth0", "192.168.1.20"}, {"eth0", "fe80::20"},     {"eth1", "10.0.0.5"},
      {"wlan0", "fd00::20"},    {"lo", "127.0.0.53"},     {"eth0", "192.168.1.20"},
  };
  EXPECT_THAT(RouterListen(ifaces, addrs),
              ElementsAre("127.0.0.1:53", "[::1]:53", "192.168.1.20:53", "[fd00::20]:53"));
  // A default route over lo (as in a test namespace) still never yields a
  // loopback address other than 127.0.0.1.
  EXPECT_THAT(RouterListen({"lo"}, {{"lo", "127.0.0.53"}, {"lo", "192.168.50.2"}}),
              ElementsAre("127.0.0.1:53", "[::1]:53", "192.168.50.2:53"));
}

}  // namespace
}  // namespace vigrel::platform::linux_os
