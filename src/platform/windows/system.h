#pragma once
// The Windows implementations of the platform interfaces, written against
// the WinApi seam and a Runner, so that all of their behaviour runs and is
// tested on any machine.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/platform.h"
#include "platform/windows/winapi.h"

namespace vigrel::platform::windows {

// A failed Win32 call: the system's text, with the code as detail.
struct WinError {
  Code code;
};
Error WinErr(WinApi& api, Code c);
// The Win32 code an error carries, or 0.
Code CodeOf(const Error& e);

// ---------------------------------------------------------------------------
// Paths

std::string ConfigDir(WinApi& api);
std::string InstallPath(WinApi& api);
std::string WatchdogPath(WinApi& api);
std::string TrayPath(WinApi& api);
std::string SystemDir(WinApi& api);
std::string HostsPath(WinApi& api);

// ---------------------------------------------------------------------------
// Services

struct ServiceInfo {
  std::string_view name;
  std::string_view display;
  std::string_view description;
  std::string_view default_arg;
  std::string_view file_name;  // the executable's expected file name
};
const ServiceInfo& serviceInfo(ServiceKind kind);

inline constexpr std::string_view kHardenedSDDL =
    "D:(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPLOCRRCWD;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";
inline constexpr std::string_view kRestoredSDDL =
    "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLOCRRC;;;IU)"
    "(A;;CCLCSWLOCRRC;;;SU)S:(AU;FA;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;WD)";
inline constexpr std::string_view kSafeBootKey = "SYSTEM\\CurrentControlSet\\Control\\SafeBoot";
// The account services run as when none is given.
inline constexpr std::string_view kLocalSystem = "LocalSystem";

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// Closes a service or manager handle on every path.
class ScHandle {
 public:
  ScHandle() = default;
  ScHandle(WinApi* api, Handle h) : api_(api), h_(h) {}
  ScHandle(ScHandle&& o) noexcept : api_(o.api_), h_(o.h_) { o.h_ = kNoHandle; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      h_ = o.h_;
      o.h_ = kNoHandle;
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  void reset() {
    if (h_ != kNoHandle) api_->ScmClose(h_);
    h_ = kNoHandle;
  }
  Handle get() const { return h_; }

 private:
  WinApi* api_ = nullptr;
  Handle h_ = kNoHandle;
};

class WindowsServices final : public Services {
 public:
  WindowsServices(WinApi& api, Runner& run, Clock& clock, Sleeper sleep);

  Status Install(ServiceKind kind, const std::filesystem::path& exe, const std::vector<std::string>& args) override;
  Status Remove(ServiceKind kind) override;
  Result<std::uint32_t> Query(ServiceKind kind) override;
  Status StartService(ServiceKind kind) override;
  void StopService(ServiceKind kind) override;
  RepairResult RepairService(ServiceKind kind, const std::filesystem::path& exe) override;
  std::string ServiceStatus() override;
  Status Harden() override;
  Status Unharden() override;

  // The service opened with the right configuration; changed when anything
  // had to be created or written.
  struct Ensured {
    ScHandle svc;
    bool changed = false;
  };
  Result<Ensured> ensure(Handle scm, ServiceKind kind, const std::string& exe, std::vector<std::string> args);
  void waitStopped(Handle svc, std::chrono::milliseconds limit);

 private:
  Result<ScHandle> connect();

  WinApi& api_;
  Runner& run_;
  Clock& clock_;
  Sleeper sleep_;
};

// ---------------------------------------------------------------------------
// System DNS

inline constexpr std::string_view kCurrentScript =
    "$up = (Get-NetAdapter | Where-Object Status -eq 'Up').ifIndex\n"
    "Get-DnsClientServerAddress | Where-Object { $up -contains $_.InterfaceIndex } |\n"
    "  Select-Object InterfaceIndex, AddressFamily, @{n='ServerAddresses';e={@($_.ServerAddresses)}} | "
    "ConvertTo-Json -Compress";
inline constexpr std::string_view kApplyScript =
    "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object {\n"
    "  Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex -ServerAddresses ('127.0.0.1','::1') }\n"
    "Clear-DnsClientCache";
inline constexpr std::string_view kRestoreScript =
    "Get-NetAdapter | ForEach-Object { Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex "
    "-ResetServerAddresses }\n"
    "Clear-DnsClientCache";

inline constexpr std::string_view kTcpipInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::string_view kTcpip6Interfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";

// One active adapter's DNS servers for one address family.
struct adapterDNS {
  std::int64_t Index = 0;
  std::int64_t Family = 0;  // 2 IPv4, 23 (or anything else) IPv6
  std::vector<std::string> Servers;
};

struct adapter {
  std::string guid;
  std::vector<std::string> gateways;
};

// The PowerShell output of kCurrentScript: empty, one object or an array.
Result<std::vector<adapterDNS>> parseCurrent(std::string_view output);

// The previous-DNS record kept in config.json: "<interface index>/<family>"
// to the servers that adapter had before the agent. Anything that is not an
// object of string lists reads as no record at all.
using dnsRecord = std::map<std::string, std::vector<std::string>>;
dnsRecord parseRecord(std::string_view previous);
std::string writeRecord(const dnsRecord& rec);

class WindowsDNS final : public SystemDNS {
 public:
  WindowsDNS(WinApi& api, Runner& run) : api_(api), run_(run) {}

  ApplyResult ApplyDNS(const std::string& previous) override;
  bool DNSApplied() override;
  Status RestoreDNS(const std::string& previous) override;
  Network NetworkDNS() override;

  Result<std::vector<adapterDNS>> current();
  std::vector<adapter> upAdapters();

 private:
  WinApi& api_;
  Runner& run_;
};

// ---------------------------------------------------------------------------
// Tray and machine

inline constexpr std::string_view kRunKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kTrayValue = "LumivaleVigrelTray";
inline constexpr std::string_view kTrayExe = "lumivale-vigrel-tray.exe";

class WindowsTray final : public Tray {
 public:
  WindowsTray(WinApi& api, Runner& run) : api_(api), run_(run) {}
  Status InstallTray(const std::filesystem::path& exe) override;
  void RemoveTray() override;

 private:
  WinApi& api_;
  Runner& run_;
};

// The configuration directory's access list: full control for the system
// account and the Administrators group, inherited, nothing from above.
inline constexpr std::string_view kConfigDirSDDL = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// Its owner, the Administrators group: an owner may always rewrite the
// access list, so a folder someone made before the install must change hands.
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

class WindowsMachine final : public Machine {
 public:
  WindowsMachine(WinApi& api, Runner& run) : api_(api), run_(run) {}
  std::string ConsoleUser() override;
  bool Elevated() override;
  std::string HostName() override;
  Status RemoveAfterExit(const std::filesystem::path& dir) override;
  Status EnsureConfigDir(const std::filesystem::path& dir) override;
  Status RestrictConfigDir(const std::filesystem::path& dir) override;
  std::vector<std::filesystem::path> UserHomes() override;
  Result<std::filesystem::path> ExecutablePath() override;
  bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) override;

 private:
  WinApi& api_;
  Runner& run_;
};

// Where the profiles of the machine's accounts are listed.
inline constexpr std::string_view kProfileList = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// ---------------------------------------------------------------------------
// Files

// Files the program writes for itself: the system account and the
// Administrators group only. Executables keep the access of their folder.
inline constexpr std::string_view kPrivateFileSDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

class WindowsFiles final : public Files {
 public:
  explicit WindowsFiles(WinApi& api) : api_(api) {}
  Result<FileFacts> Inspect(const std::filesystem::path& p) override;
  Result<std::string> ReadBounded(const std::filesystem::path& p, std::size_t limit) override;
  Status CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable = false) override;
  Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst) override;
  Result<bool> ClearReadOnly(const std::filesystem::path& p) override;
  Status SetReadOnly(const std::filesystem::path& p) override;

 private:
  WinApi& api_;
};

// Users' Downloads folders: <system drive>\Users\*\Downloads, the drive
// taken from the system directory (never the environment), else "C:".
// A file is worked on through one handle that shares only reading, so
// nobody renames, deletes or writes it while the agent holds it.
class WindowsDownloads final : public Downloads {
 public:
  explicit WindowsDownloads(WinApi& api) : api_(api) {}
  std::vector<DownloadDir> Folders() override;
  Result<std::unique_ptr<OpenedFolder>> OpenFolder(const DownloadDir& d) override;
  Result<std::unique_ptr<QuarantineFolder>> OpenQuarantine(const std::filesystem::path& p) override;

 private:
  WinApi& api_;
};

// ---------------------------------------------------------------------------
// Connections

inline constexpr std::string_view kOutboundScript =
    "$l = @(Get-NetTCPConnection -State Listen -ErrorAction SilentlyContinue | ForEach-Object LocalPort)\n"
    "$p = @{}; Get-Process | ForEach-Object { $p[[int]$_.Id] = $_.ProcessName }\n"
    "@(Get-NetTCPConnection -State Established -ErrorAction SilentlyContinue | Where-Object { $l -notcontains "
    "$_.LocalPort } |\n"
    "  Select-Object RemoteAddress, RemotePort, OwningProcess, @{n='Process';e={$p[[int]$_.OwningProcess]}}) | "
    "ConvertTo-Json -Compress";

// The listing script's output: empty, one object or an array. Entries whose
// address does not parse, or whose fields have the wrong type, are skipped.
Result<std::vector<Conn>> parseWinJSON(std::string_view text);

class WindowsConnections final : public Connections {
 public:
  WindowsConnections(Runner& cmd, std::int64_t own_pid) : cmd_(cmd), pid_(own_pid) {}
  Result<std::vector<Conn>> Outbound() override;
  std::int64_t OwnPID() override { return pid_; }

 private:
  Runner& cmd_;
  std::int64_t pid_;
};

// FILETIME (100 ns since 1601) as a wall time.
WallTime FromFileTime(std::int64_t ft);


// The rule group "Lumivale Vigrel", built, checked and removed by
// PowerShell scripts.
std::string winRules(const RuleOptions& opts);
inline constexpr std::string_view kActiveScript =
    "$n = @(Get-NetFirewallRule -Group 'Lumivale Vigrel' -ErrorAction SilentlyContinue | "
    "Where-Object Enabled -eq 'True').Count\n"
    "$off = @(Get-NetFirewallProfile | Where-Object Enabled -eq $false).Count\n"
    "\"$n $off\"";
inline constexpr std::string_view kRemoveRulesScript =
    "Get-NetFirewallRule -Group 'Lumivale Vigrel' -ErrorAction SilentlyContinue | Remove-NetFirewallRule";
// kActiveScript's output: exactly want enabled rules and no profile off.
bool activeOutput(std::string_view output, int want);

class WindowsFirewall final : public Firewall {
 public:
  explicit WindowsFirewall(Runner& cmd);
  Status Apply(const RuleOptions& opts) override;
  bool Active(const RuleOptions& opts) override;
  Status Remove() override;

 private:
  Runner& cmd_;
};

// ---------------------------------------------------------------------------
// Runner over the seam's process call: tools by full path below the system
// directory, arguments quoted by the standard rules.

class SeamRunner final : public Runner {
 public:
  SeamRunner(WinApi& api, RunnerOptions opt) : api_(api), opt_(opt) {}
  RunResult Run(const std::string& name, const std::vector<std::string>& args) override;

 private:
  WinApi& api_;
  RunnerOptions opt_;
};

}  // namespace vigrel::platform::windows
