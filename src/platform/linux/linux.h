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

struct LoginUser {
  std::int64_t uid = 0;
  std::string home;  // as /etc/passwd names it
};
// The accounts in the login range with an absolute home, in passwd order.
std::vector<LoginUser> LoginUsersAt(const std::filesystem::path& root);

// Each login user's Downloads folder below root: XDG_DOWNLOAD_DIR of
// ~/.config/user-dirs.dirs ("$HOME/..." or absolute), else ~/Downloads.
std::vector<DownloadDir> DownloadDirsAt(const std::filesystem::path& root);

// ---------------------------------------------------------------------------
// Connections: the kernel's socket tables and one walk of the processes'
// descriptors per listing.

// One line of /proc/net/{tcp,tcp6,udp,udp6}.
struct ProcSocket {
  IPAddr local, remote;
  int local_port = 0, remote_port = 0;
  int state = 0;  // 1 established (UDP: connected), 0x0A listening, 7 closed (UDP: bound)
  std::uint64_t inode = 0;
};
// The table's lines; malformed ones are skipped.
std::vector<ProcSocket> parseProcNet(std::string_view text);
// Established TCP and connected UDP whose local port is not listening, to
// public addresses, with the owning process found below root.
Result<std::vector<Conn>> OutboundAt(const std::filesystem::path& root);

class LinuxConnections final : public Connections {
 public:
  explicit LinuxConnections(std::filesystem::path root = "/") : root_(std::move(root)) {}
  Result<std::vector<Conn>> Outbound() override { return OutboundAt(root_); }
  std::int64_t OwnPID() override;

 private:
  std::filesystem::path root_;
};

class LinuxDownloads final : public Downloads {
 public:
  explicit LinuxDownloads(std::filesystem::path root = "/") : root_(std::move(root)) {}
  std::vector<DownloadDir> Folders() override { return DownloadDirsAt(root_); }
  Result<std::unique_ptr<OpenedFolder>> OpenFolder(const DownloadDir& d) override;
  Result<std::unique_ptr<QuarantineFolder>> OpenQuarantine(const std::filesystem::path& p) override;

 private:
  std::filesystem::path root_;
};

inline constexpr std::string_view kNotSupported = "not supported on this platform yet";

// ---------------------------------------------------------------------------
// Services: systemd units in <root>/etc/systemd/system, driven by systemctl.

inline constexpr std::string_view kMainUnit = "lumivale-vigrel.service";
inline constexpr std::string_view kWatchdogUnit = "lumivale-vigrel-watchdog.service";
// The drop-in that makes a unit refuse `systemctl stop`.
inline constexpr std::string_view kHardenDropIn = "lumivale-vigrel-harden.conf";

std::string_view UnitName(ServiceKind kind);
// The unit file's text for exe with args (empty: the kind's default).
std::string UnitText(ServiceKind kind, const std::string& exe, const std::vector<std::string>& args);
// One ExecStart= word, quoted the way systemd reads it back.
std::string SystemdQuote(std::string_view word);
// The executable and arguments of a unit's ExecStart= line; empty when the
// unit has none that can be read.
std::vector<std::string> UnitExecStart(std::string_view unit_text);

class LinuxServices final : public Services {
 public:
  explicit LinuxServices(Runner& run, std::filesystem::path root = "/") : run_(run), root_(std::move(root)) {}
  Status Install(ServiceKind kind, const std::filesystem::path& exe, const std::vector<std::string>& args) override;
  Status Remove(ServiceKind kind) override;
  Result<std::uint32_t> Query(ServiceKind kind) override;
  Status StartService(ServiceKind kind) override;
  void StopService(ServiceKind kind) override;
  RepairResult RepairService(ServiceKind kind, const std::filesystem::path& exe) override;
  std::string ServiceStatus() override;
  Status Harden() override;
  Status Unharden() override;

  std::filesystem::path UnitPath(ServiceKind kind) const;
  std::filesystem::path DropInPath(ServiceKind kind) const;

 private:
  RunResult systemctl(std::vector<std::string> args);
  // LoadState and ActiveState; empty strings when systemctl cannot say.
  std::pair<std::string, std::string> states(ServiceKind kind);
  // Writes the unit unless it already reads exactly so (a masked unit is
  // replaced); true when it wrote.
  Result<bool> writeUnit(ServiceKind kind, const std::string& exe, const std::vector<std::string>& args);

  Runner& run_;
  std::filesystem::path root_;
};

// ---------------------------------------------------------------------------
// System DNS: systemd-resolved through a drop-in of its own when
// /etc/resolv.conf leads to it; otherwise /etc/resolv.conf itself, with
// NetworkManager told to leave the file alone where it writes it.

inline constexpr std::string_view kResolvedDropIn = "etc/systemd/resolved.conf.d/lumivale-vigrel.conf";
// The first line of the resolv.conf the agent writes. The network's own
// servers stay in it as comment lines, so they are still known (private
// names, captive portals) after the takeover.
inline constexpr std::string_view kOurResolvHeader =
    "# Lumivale Vigrel answers DNS here; uninstalling puts the previous file back.";
inline constexpr std::string_view kNetworkServerLine = "# network nameserver ";
inline constexpr std::string_view kNetworkManagerDropIn = "etc/NetworkManager/conf.d/lumivale-vigrel.conf";

class LinuxDNS final : public SystemDNS {
 public:
  explicit LinuxDNS(Runner& run, std::filesystem::path root = "/") : run_(run), root_(std::move(root)) {}
  ApplyResult ApplyDNS(const std::string& previous) override;
  bool DNSApplied() override;
  Status RestoreDNS(const std::string& previous) override;
  // With resolved taken over, the links' own servers (which it no longer
  // lists once their default route is off) come from resolvectl.
  Network NetworkDNS() override;
  // Never the wildcard: systemd-resolved holds 127.0.0.53:53.
  std::vector<std::string> RouterListen() override;

 private:
  Runner& run_;
  std::filesystem::path root_;
};

// ---------------------------------------------------------------------------
// Tray: an XDG autostart entry for every user's session.

inline constexpr std::string_view kTrayAutostart = "etc/xdg/autostart/lumivale-vigrel-tray.desktop";

class LinuxTray final : public Tray {
 public:
  explicit LinuxTray(std::filesystem::path root = "/", std::filesystem::path tray = TrayPath())
      : root_(std::move(root)), tray_(std::move(tray)) {}
  Status InstallTray(const std::filesystem::path& exe) override;
  void RemoveTray() override;

 private:
  std::filesystem::path root_;
  std::filesystem::path tray_;
};

// ---------------------------------------------------------------------------
// Router mode: where `run` answers when it is not told.

struct IfAddr {
  std::string iface;
  std::string addr;  // an IP address as text
};
// The interfaces that carry a default route, from <root>/proc/net/route and
// ipv6_route.
std::vector<std::string> DefaultRouteInterfaces(const std::filesystem::path& root);
// 127.0.0.1:53, [::1]:53 and port 53 on each usable address of the
// default-route interfaces: never a wildcard (systemd-resolved holds
// 127.0.0.53:53) and never another loopback or link-local address.
std::vector<std::string> RouterListen(const std::vector<std::string>& route_ifaces, const std::vector<IfAddr>& addrs);
// The same for this machine, read now.
std::vector<std::string> RouterListenNow();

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

// ---------------------------------------------------------------------------
// Firewall: the nftables table "inet lumivale_vigrel", one chain on the
// output hook. The agent's marked sockets pass first; then, for TCP and
// UDP, DNS over TLS, DNS over HTTPS to the resolvers' two address sets and
// plain DNS beyond loopback are refused.

inline constexpr std::string_view kNftTable = "lumivale_vigrel";

// The nft -f text that replaces the table in one transaction.
std::string nftRules(const RuleOptions& opts);
// Whether `nft -j list table` output is exactly what opts makes.
bool nftActive(std::string_view json, const RuleOptions& opts);

class LinuxFirewall final : public Firewall {
 public:
  explicit LinuxFirewall(Runner& cmd);
  // No nft on the machine: an error, which the guard reports as
  // "firewall-off".
  Status Apply(const RuleOptions& opts) override;
  bool Active(const RuleOptions& opts) override;
  Status Remove() override;

 private:
  Runner& cmd_;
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
