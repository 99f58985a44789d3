/*
 * Gives command tests a platform::Platform with no real services, DNS or firewall behind it.
 * FakePlatform owns one Journal, and the fakes hold references to it, so entries from different
 * fakes land in one sequence that a test can compare as a whole. Control enters through the
 * platform member: the command calls an interface, the fake appends a line of text and returns a
 * canned answer. Tests steer those answers beforehand through public fields such as state, fail
 * and elevated. Plain queries return without leaving an entry.
 */
#pragma once
// A made-up machine for the command tests: every platform call is recorded
// in one list, in order, so a test reads what a command did and when.
#include <map>
#include <string>
#include <vector>

#include "platform/linux/browsers_linux.h"
#include "platform/linux/linux.h"
#include "platform/platform.h"

namespace vigrel::cli::testing {

struct Journal {
  std::vector<std::string> calls;
  void add(std::string c) { calls.push_back(std::move(c)); }
};

class FakeRunner : public platform::Runner {
 public:
  explicit FakeRunner(Journal& j) : j_(j) {}
  // Joins name and arguments with single spaces, so "systemctl" with {"stop", "x"} becomes "run
  // systemctl stop x". An argument that contains a space looks the same as two arguments.
  platform::RunResult Run(const std::string& name, const std::vector<std::string>& args) override {
    std::string c = "run " + name;
    for (const auto& a : args) c += " " + a;
    j_.add(c);
    return {};
  }

 private:
  Journal& j_;
};

class FakeServices : public platform::Services {
 public:
  explicit FakeServices(Journal& j) : j_(j) {}
  std::map<int, std::uint32_t> state;  // kind -> state; absent: not installed
  std::map<std::string, Status> fail;  // "install 0" ... -> error
  Status Install(platform::ServiceKind k, const std::filesystem::path& exe, const std::vector<std::string>&) override {
    // The entry goes in before the failure check, so a refused install still shows in the journal
    // while state keeps its old value. The kind is written as its number, as in "install 0
    // /opt/x".
    j_.add("install " + std::to_string(k) + " " + exe.string());
    if (auto st = failed("install " + std::to_string(k)); !st) return st;
    state[k] = platform::ServiceRunning;
    return Ok();
  }
  Status Remove(platform::ServiceKind k) override {
    j_.add("remove " + std::to_string(k));
    // Erasing an absent kind does nothing, so removing a service that was never installed also
    // succeeds.
    state.erase(k);
    return Ok();
  }
  Result<std::uint32_t> Query(platform::ServiceKind k) override {
    auto it = state.find(k);
    if (it == state.end()) return Failf("not installed");
    return it->second;
  }
  Status StartService(platform::ServiceKind k) override {
    // Starting and stopping leave state alone: Query gives the same answer before and after either
    // call.
    j_.add("start " + std::to_string(k));
    return Ok();
  }
  void StopService(platform::ServiceKind k) override { j_.add("stop " + std::to_string(k)); }
  platform::RepairResult RepairService(platform::ServiceKind, const std::filesystem::path&) override { return {}; }
  std::string ServiceStatus() override {
    auto it = state.find(platform::MainService);
    // The suffix belongs to the installed cases alone: the result is "active (systemd service)",
    // "inactive (systemd service)" or a bare "not installed".
    return it == state.end() ? "not installed" : (it->second == platform::ServiceRunning ? "active" : "inactive") +
                                                     std::string(" (systemd service)");
  }
  Status Harden() override {
    j_.add("harden");
    return failed("harden");
  }
  Status Unharden() override {
    j_.add("unharden");
    return Ok();
  }
  // Needs an exact key. Install asks with "install " plus the kind number and Harden asks with
  // "harden"; the other methods don't consult it.
  Status failed(const std::string& what) {
    auto it = fail.find(what);
    return it == fail.end() ? Ok() : it->second;
  }

 private:
  Journal& j_;
};

class FakeDNS : public platform::SystemDNS {
 public:
  explicit FakeDNS(Journal& j) : j_(j) {}
  bool applied = false;
  Status restore_result;
  // Hands the previous value back as a success, leaves applied unchanged and adds no entry, so the
  // journal can't show that DNS was applied.
  platform::ApplyResult ApplyDNS(const std::string& previous) override { return {previous, Ok()}; }
  bool DNSApplied() override { return applied; }
  Status RestoreDNS(const std::string& previous) override {
    j_.add("restore-dns " + previous);
    return restore_result;
  }
  platform::Network NetworkDNS() override { return {}; }

 private:
  Journal& j_;
};

class FakeTray : public platform::Tray {
 public:
  explicit FakeTray(Journal& j) : j_(j) {}
  Status InstallTray(const std::filesystem::path& exe) override {
    j_.add("install-tray " + exe.string());
    return Ok();
  }
  void RemoveTray() override { j_.add("remove-tray"); }

 private:
  Journal& j_;
};

class FakeMachine : public platform::Machine {
 public:
  explicit FakeMachine(Journal& j) : j_(j) {}
  // Starts true so commands get past their root check; a test clears it to see the refusal.
  bool elevated = true;
  std::string host = "kitchen-pc";
  std::string ConsoleUser() override { return ""; }
  bool Elevated() override { return elevated; }
  std::string HostName() override { return host; }
  Status RemoveAfterExit(const std::filesystem::path& dir) override {
    // Records the folder and deletes nothing, so the test still has to clean up its own files.
    j_.add("remove-after-exit " + dir.string());
    return Ok();
  }
  Status EnsureConfigDir(const std::filesystem::path&) override { return Ok(); }
  Status RestrictConfigDir(const std::filesystem::path& dir) override {
    j_.add("restrict " + dir.string());
    return Ok();
  }
  std::vector<std::filesystem::path> UserHomes() override { return {}; }

 private:
  Journal& j_;
};

class FakeFirewall : public platform::Firewall {
 public:
  explicit FakeFirewall(Journal& j) : j_(j) {}
  Status Apply(const platform::RuleOptions&) override { return Ok(); }
  bool Active(const platform::RuleOptions&) override { return false; }
  Status Remove() override {
    j_.add("remove-firewall");
    return Ok();
  }

 private:
  Journal& j_;
};

struct FakePlatform {
  // Must stay the first member: members are built in declaration order and the fakes below bind to
  // it.
  Journal journal;
  FakeRunner runner{journal};
  FakeServices services{journal};
  FakeDNS dns{journal};
  FakeTray tray{journal};
  FakeMachine machine{journal};
  FakeFirewall firewall{journal};
  platform::linux_os::LinuxFiles files;  // real files, in the tests' own folders
  // Acts only on what a manifest in the test's configuration folder records.
  platform::linux_os::LinuxPolicyStore policies;
  platform::linux_os::LinuxBrowserInstalls browsers{"/nonexistent"};
  platform::linux_os::LinuxBrowserProcesses browser_procs{"/nonexistent"};

  platform::linux_os::LinuxDownloads downloads;
  platform::linux_os::LinuxConnections connections;
  // Comes last because it takes the members above. The same runner fills the first two places, so
  // commands run through either one share the journal.
  platform::Platform platform{runner, runner, services, dns, tray, machine, firewall, files, policies, browsers, browser_procs, downloads, connections};
};

}  // namespace vigrel::cli::testing
