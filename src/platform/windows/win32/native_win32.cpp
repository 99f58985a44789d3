// This machine's platform on Windows: the Windows logic over the real seam.
#include <windows.h>

#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/service_manager.h"
#include "platform/windows/browsers.h"
#include "platform/windows/system.h"
#include "platform/windows/win32/win32_api.h"

namespace vigrel::platform {
namespace {

// Builds the one Win32Api on first use and hands the same object to every caller, so the path
// functions, the runners and the parts of Native() share it. The language runs this initialisation
// once even when several threads arrive together.
windows::Win32Api& api() {
  static windows::Win32Api a;
  return a;
}

}  // namespace

// The char8_t view makes the path constructor read the bytes as UTF-8. From plain char it would
// use the process's code page and garble non-ASCII names.
std::filesystem::path PathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string Utf8FromPath(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::filesystem::path ConfigDir() { return PathFromUtf8(windows::ConfigDir(api())); }
std::filesystem::path InstallPath() { return PathFromUtf8(windows::InstallPath(api())); }
std::filesystem::path WatchdogPath() { return PathFromUtf8(windows::WatchdogPath(api())); }
std::filesystem::path TrayPath() { return PathFromUtf8(windows::TrayPath(api())); }
std::filesystem::path HostsPath() { return PathFromUtf8(windows::HostsPath(api())); }

Result<std::filesystem::path> RunningExecutable() {
  std::string path;
  // ModulePath returns zero on success, so any non-zero code becomes a failure that carries the
  // system's text.
  if (windows::Code c = api().ModulePath(path)) return Failf("find this program: {}", api().ErrorText(c));
  return PathFromUtf8(path);
}

std::unique_ptr<Runner> NewProcessRunner(RunnerOptions opt) { return std::make_unique<windows::SeamRunner>(api(), opt); }

Platform& Native() {
  // cmd and run come first because later objects keep references to them: the firewall and the
  // connection listing use cmd with its explicit limits, while services, DNS, tray and machine use
  // run with the default options.
  static windows::SeamRunner cmd(api(), {kCmdLimit, kCmdDetailLimit});
  static windows::SeamRunner run(api(), {});
  static windows::WindowsServices services(api(), run, SystemClock(),
                                           [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  static windows::WindowsDNS dns(api(), run);
  static windows::WindowsTray tray(api(), run);
  static windows::WindowsMachine machine(api(), run);
  static windows::WindowsFirewall firewall(cmd);
  static windows::WindowsFiles files(api());
  static windows::WindowsPolicyStore policies(api());
  static windows::WindowsBrowserInstalls browsers(api());
  static windows::WindowsBrowserProcesses browser_procs(api());
  static windows::WindowsDownloads downloads(api());
  static windows::WindowsConnections connections(cmd, static_cast<std::int64_t>(GetCurrentProcessId()));
  static Platform p{cmd, run, services, dns, tray, machine, firewall, files, policies, browsers, browser_procs, downloads, connections};
  return p;
}

}  // namespace vigrel::platform
