/*
 * Gives the rest of the program its Linux paths, its path conversions and the one set of platform
 * objects it works through. Native() builds those objects on its first call and from then on
 * returns the same Platform, so whatever state they hold is shared by all callers.
 * NativeServiceManager() hands out an object that denies being a service and fails any dispatch.
 */
#if !defined(_WIN32)

#include "platform/linux/browsers_linux.h"
#include "platform/linux/linux.h"
#include "platform/service_manager.h"

namespace vigrel::platform {

// Add-on software keeps its own folder under /opt: uninstalling removes
// that folder with everything in it.
namespace {
constexpr const char* kInstallDir = "/opt/lumivale-vigrel";
}  // namespace

std::filesystem::path ConfigDir() { return "/var/lib/lumivale-vigrel"; }
std::filesystem::path InstallPath() { return std::filesystem::path(kInstallDir) / "lumivale-vigrel"; }
std::filesystem::path WatchdogPath() { return InstallPath().parent_path() / "lumivale-vigrel-watchdog"; }
std::filesystem::path TrayPath() { return InstallPath().parent_path() / "lumivale-vigrel-tray"; }
std::filesystem::path HostsPath() { return "/etc/hosts"; }

Result<std::filesystem::path> RunningExecutable() {
  std::error_code ec;
  // The kernel's link names the running binary whatever argv[0] or the working directory says.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("find this program: {}", ec.message());
  return p;
}

std::filesystem::path PathFromUtf8(std::string_view s) { return std::filesystem::path(std::string(s)); }
std::string Utf8FromPath(const std::filesystem::path& p) { return p.string(); }

namespace {

// systemd starts the same command as a console process and stops it with
// SIGTERM: there is no dispatcher to talk to.
class NoServiceManager final : public ServiceManager {
 public:
  bool IsService() override { return false; }
  Status Dispatch(std::string_view, ServiceBody&) override { return Failf("not running under a service manager"); }
};

}  // namespace

ServiceManager& NativeServiceManager() {
  static NoServiceManager m;
  return m;
}

Platform& Native() {
  // The runners are released from their owners and never deleted, because the services, DNS and
  // firewall objects keep references to them and may outlive any static destroyed earlier at exit.
  // The firewall's commands go through the runner with the time limit; services and DNS use the
  // one with default options.
  static auto* cmd = NewProcessRunner({kCmdLimit, kCmdDetailLimit}).release();
  static auto* run = NewProcessRunner({}).release();
  static linux_os::LinuxServices services(*run);
  static linux_os::LinuxDNS dns(*run);
  static linux_os::LinuxTray tray;
  static linux_os::LinuxMachine machine;
  static linux_os::LinuxFirewall firewall(*cmd);
  static linux_os::LinuxFiles files;
  static linux_os::LinuxPolicyStore policies;
  static linux_os::LinuxBrowserInstalls browsers;
  static linux_os::LinuxBrowserProcesses browser_procs;
  static linux_os::LinuxDownloads downloads;
  static linux_os::LinuxConnections connections;
  // The initialisers match by position, so a new part has to be added at the same place here as in
  // Platform.
  static Platform p{*cmd, *run, services, dns, tray, machine, firewall, files, policies, browsers, browser_procs, downloads, connections};
  return p;
}

}  // namespace vigrel::platform

#endif  // !_WIN32
