#pragma once
// The platform interfaces on Linux. What reads the system takes the root of
// the file tree it reads (normally "/"), so tests can give it a made-up one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vigrel::platform::linux_os {

// The full path of a tool in /usr/sbin, /usr/bin, /sbin or /bin, or empty.
std::string FindTool(std::string_view name);

// The servers and search domains the network handed out, as the resolver
// configuration knows them (systemd-resolved's upstream list, then
// NetworkManager's, then /etc/resolv.conf), with the default gateways as
// the fallback; addresses filtered like every network server list.
Network NetworkDNSAt(const std::filesystem::path& root);

// The user of the active session on seat0 (as systemd-logind records it),
// or empty when nobody is signed in there.
std::string ConsoleUserAt(const std::filesystem::path& root);

// The home folders of the accounts in the login range (UID_MIN..UID_MAX of
// /etc/login.defs, 1000..60000 by default) whose home exists, is a folder
// and belongs to them; as the system names them (below "/", not root).
std::vector<std::filesystem::path> UserHomesAt(const std::filesystem::path& root);

inline constexpr std::string_view kNotSupported = "not supported on this platform yet";

class LinuxServices final : public Services {
 public:
  Status Install(ServiceKind, const std::filesystem::path&, const std::vector<std::string>&) override;
  Status Remove(ServiceKind) override;
  Result<std::uint32_t> Query(ServiceKind) override;
  Status StartService(ServiceKind) override;
  void StopService(ServiceKind) override {}
  RepairResult RepairService(ServiceKind, const std::filesystem::path&) override;
  std::string ServiceStatus() override { return "not installed"; }
  Status Harden() override;
  Status Unharden() override;
};

class LinuxDNS final : public SystemDNS {
 public:
  explicit LinuxDNS(std::filesystem::path root = "/") : root_(std::move(root)) {}
  ApplyResult ApplyDNS(const std::string& previous) override;
  bool DNSApplied() override { return false; }
  Status RestoreDNS(const std::string& previous) override;
  Network NetworkDNS() override { return NetworkDNSAt(root_); }

 private:
  std::filesystem::path root_;
};

class LinuxTray final : public Tray {
 public:
  Status InstallTray(const std::filesystem::path& exe) override;
  void RemoveTray() override {}
};

class LinuxMachine final : public Machine {
 public:
  explicit LinuxMachine(std::filesystem::path root = "/") : root_(std::move(root)) {}
  std::string ConsoleUser() override { return ConsoleUserAt(root_); }
  bool Elevated() override;
  std::string HostName() override;
  // Linux lets a running executable's folder go at once.
  Status RemoveAfterExit(const std::filesystem::path& dir) override;
  Status EnsureConfigDir(const std::filesystem::path& dir) override;
  Status RestrictConfigDir(const std::filesystem::path& dir) override;
  std::vector<std::filesystem::path> UserHomes() override { return UserHomesAt(root_); }

 private:
  std::filesystem::path root_;
};

// Until the rules are built on nftables, every call says so.
class LinuxFirewall final : public Firewall {
 public:
  Status Apply(const RuleOptions&) override;
  bool Active(const RuleOptions&) override { return false; }
  Status Remove() override;
};

class LinuxFiles final : public Files {
 public:
  Result<FileFacts> Inspect(const std::filesystem::path& p) override;
  Result<std::string> ReadBounded(const std::filesystem::path& p, std::size_t limit) override;
  Status CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable = false) override;
  Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst) override;
};

}  // namespace vigrel::platform::linux_os
