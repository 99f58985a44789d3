#pragma once
// The platform interfaces on Linux. What reads the system takes the root of
// the file tree it reads (normally "/"), so tests can give it a made-up one.
#include <filesystem>
#include <string>
#include <string_view>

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

inline constexpr std::string_view kNotSupported = "not supported on this platform yet";

class LinuxServices final : public Services {
 public:
  Status Install(ServiceKind, const std::filesystem::path&, const std::vector<std::string>&) override;
  Status Remove(ServiceKind) override;
  Result<std::uint32_t> Query(ServiceKind) override;
  Status StartService(ServiceKind) override;
  void StopService() override {}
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

 private:
  std::filesystem::path root_;
};

}  // namespace vigrel::platform::linux_os
