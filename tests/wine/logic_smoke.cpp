// The Windows platform as the program uses it (Native(): the Windows logic
// over the real seam), run on Windows or under Wine. It installs copies of
// itself as the two services; started by the service manager with "run" or
// "watchdog" it is that service.
//
// Under Wine, service failure actions are not stored, powershell and icacls
// are stubs, and so is sc.exe's "query" (which ServiceStatus, StopService,
// Harden and Unharden read): those checks are skipped there, and say so.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "../unit/core/case_table.h"
#include "browsers/browsers.h"
#include "core/files.h"
#include "core/strings.h"
#include "guards/hosts.h"
#include "platform/netaddr.h"
#include "platform/platform.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"
#include "platform/windows/win32/win32_api.h"

namespace pf = vigrel::platform;
namespace win = vigrel::platform::windows;

namespace {

// Totals for the closing summary. A nonzero failed makes wmain return 1; a skip is counted apart
// and leaves the exit code alone.
int passed = 0, failed = 0, skipped = 0;

// Records a result and returns, so a failed check does not end the function it stands in; the
// lines after it run on whatever state it left. A pass prints nothing, a failure goes to stderr
// with the line of the macro call.
void check(bool ok, const char* what, int line, const std::string& detail = "") {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::fprintf(stderr, "FAIL line %d: %s %s\n", line, what, detail.c_str());
}
// The condition is evaluated once and its source text becomes the failure message. A condition
// with a comma inside braces needs its own parentheses, as in network(), or the preprocessor
// splits it into two arguments.
#define CHECK(cond) check((cond), #cond, __LINE__)
// For results that carry a value or an error. expr runs once, into st_, and error() is read when
// there is no value; the do/while makes the macro a single statement.
#define CHECK_OK(expr)                                                                  \
  do {                                                                                  \
    auto st_ = (expr);                                                                  \
    check(st_.has_value(), #expr, __LINE__, st_ ? "" : "-> " + st_.error().message()); \
  } while (0)

void skip(const char* what) {
  ++skipped;
  std::printf("skipped under Wine: %s\n", what);
}

// Wine's ntdll exports wine_get_version and the one in Windows does not, so finding the symbol is
// enough to tell them apart.
bool underWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

std::string u8(const std::filesystem::path& p) { return pf::Utf8FromPath(p); }

// Service starts and stops finish after the call that asked for them, so the state is polled: 300
// tries 100 ms apart, about thirty seconds. A failed query counts as "not yet".
bool waitState(pf::Services& s, pf::ServiceKind kind, std::uint32_t want) {
  for (int i = 0; i < 300; ++i) {
    auto st = s.Query(kind);
    if (st && *st == want) return true;
    Sleep(100);
  }
  return false;
}

// ---- the services this program installs are copies of itself
SERVICE_STATUS_HANDLE status_handle;
// Made in wmain before the dispatcher starts, set by control() and awaited by serviceMain(). It is
// manual-reset, so a stop that comes before the wait begins is not lost.
HANDLE stop_event;

// Stop is accepted while running and in no other state, so the manager sends no second stop to a
// service that is already stopping.
void report(DWORD state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(status_handle, &st);
}

// The pending state is reported before the event is set. The other way round, serviceMain() could
// report stopped first and the late pending state would overwrite it. Other controls are answered
// with NO_ERROR and change nothing.
DWORD WINAPI control(DWORD ctrl, DWORD, void*, void*) {
  if (ctrl == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
  }
  return NO_ERROR;
}

// The manager passes the service's name in argv[0], so one function serves both the main service
// and the watchdog. The handler must be registered first, because report() needs the handle it
// returns.
void WINAPI serviceMain(DWORD, LPWSTR* argv) {
  status_handle = RegisterServiceCtrlHandlerExW(argv[0], control, nullptr);
  report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  report(SERVICE_STOPPED);
}

// ---------------------------------------------------------------------------

void paths(win::Win32Api& api) {
  // The hosts path is checked against the system directory the API reports, while the other
  // expected paths are spelled out and so assume a system with its program and data folders on
  // drive C.
  std::string sys;
  api.SystemDirectory(sys);
  CHECK(u8(pf::ConfigDir()) == "C:\\ProgramData\\Lumivale Vigrel");
  CHECK(u8(pf::InstallPath()) == "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe");
  CHECK(u8(pf::WatchdogPath()) == "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-watchdog.exe");
  CHECK(u8(pf::TrayPath()) == "C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel-tray.exe");
  CHECK(u8(pf::HostsPath()) == sys + "\\drivers\\etc\\hosts");
  CHECK(std::filesystem::exists(pf::HostsPath()));
  std::printf("ok paths\n");
}

// Needs an elevated process and a user at the console; without them the first checks here fail.
void machine(bool wine) {
  auto& m = pf::Native().machine;
  CHECK(!m.ConsoleUser().empty());
  CHECK(m.Elevated());
  CHECK(!m.HostName().empty());
  const auto dir = pf::ConfigDir();
  CHECK_OK(m.EnsureConfigDir(dir));
  CHECK(std::filesystem::is_directory(dir));
  CHECK_OK(m.EnsureConfigDir(dir));  // an existing one is protected again
  if (wine) {
    skip("RestrictConfigDir (icacls is a stub)");
  } else {
    CHECK_OK(m.RestrictConfigDir(dir));
  }
  std::printf("ok machine: console user %s, host %s\n", m.ConsoleUser().c_str(), m.HostName().c_str());
}

// Windows' own case tables give what the Linux build's give.
void texts() {
  for (const auto& r : vigrel::testdata::kCaseRows) {
    check(vigrel::ToLower(r.in) == r.lower, "ToLower", __LINE__, std::string(r.in));
    check(vigrel::ToUpper(r.in) == r.upper, "ToUpper", __LINE__, std::string(r.in));
  }
  for (const auto& r : vigrel::testdata::kPrintRows) {
    check(vigrel::IsPrintRune(r.rune) == r.printable, "IsPrintRune", __LINE__, std::to_string(r.rune));
  }
  std::printf("ok texts\n");
}

// A failed listing gives -1, so the caller's comparison with 0 fails instead of passing on an
// empty list. Names are compared without regard to case.
int countProcesses(win::Win32Api& api, const std::string& exe) {
  std::vector<win::ProcessEntry> ps;
  if (api.Processes(ps) != win::kSuccess) return -1;
  int n = 0;
  for (const auto& p : ps) n += _stricmp(p.exe_name.c_str(), exe.c_str()) == 0;
  return n;
}

void runner(win::Win32Api& api) {
  auto& run = pf::Native().run;
  // echo prints its line as given, so the quoting shows.
  auto r = run.Run("cmd.exe", {"/c", "echo", "hi there", "a\"b"});
  // An argument with a space is quoted, and one with a quote in it is quoted and escaped as well.
  // The comparison is with the start of the output, since echo adds a line end.
  CHECK(r.ok() && r.output.find("\"hi there\" \"a\\\"b\"") == 0);
  r = pf::Native().cmd.Run("cmd.exe", {"/c", "exit 3"});
  // The message is compared whole: the command line joined with spaces, the exit status, then a
  // space, which ends the text here because the command prints nothing.
  CHECK(!r.ok() && r.status.error().message() == "cmd.exe /c exit 3: exit status 3 ");
  r = run.Run("vigrel-no-such-tool", {"x"});
  CHECK(!r.ok() &&
        r.status.error().message() == "vigrel-no-such-tool x: exec: \"vigrel-no-such-tool\": executable file not found in $PATH ");
  // Thirty pings take about half a minute, so a limit of 500 ms ends them long before they finish.
  // The run is then reported as exit status 1.
  auto limited = pf::NewProcessRunner({std::chrono::milliseconds(500), pf::kCmdDetailLimit});
  r = limited->Run("ping.exe", {"-n", "30", "127.0.0.1"});
  CHECK(!r.ok() && r.status.error().message().find("ping.exe -n 30 127.0.0.1: exit status 1 ") == 0);
  // The time limit ends what the program started too.
  r = limited->Run("cmd.exe", {"/c", "start", "/b", "ping.exe", "-n", "30", "127.0.0.1", "&", "ping.exe", "-n", "30",
                               "127.0.0.1"});
  CHECK(!r.ok());
  // Counts ping.exe on the whole machine, so a ping started by something else during the test
  // fails this check too.
  CHECK(countProcesses(api, "ping.exe") == 0);
  std::printf("ok runner\n");
}

// Leaves the install folder and both copies in place at the end: tray() writes into that folder
// and removeAfterExit() deletes it. It starts from a machine without these services, so leftovers
// of an interrupted run fail the first check.
void services(win::Win32Api& api, bool wine) {
  auto& s = pf::Native().services;
  const auto main_exe = pf::InstallPath(), watchdog_exe = pf::WatchdogPath();
  std::filesystem::create_directories(main_exe.parent_path());
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // Both service programs are this test. Started with "run" or "watchdog" they take the service
  // branch at the top of wmain.
  std::filesystem::copy_file(self, main_exe, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(self, watchdog_exe, std::filesystem::copy_options::overwrite_existing);

  CHECK(!s.Query(pf::MainService));
  CHECK_OK(s.Install(pf::MainService, main_exe, {}));
  CHECK_OK(s.Install(pf::WatchdogService, watchdog_exe, {}));
  // Nothing here starts the services before this wait, so Install has to start them as well as
  // register them.
  CHECK(waitState(s, pf::MainService, pf::ServiceRunning));
  CHECK(waitState(s, pf::WatchdogService, pf::ServiceRunning));
  CHECK_OK(s.StartService(pf::MainService));  // already running

  // Opened through the lower API to read what Install really stored. Full access is asked for
  // because the same handle changes the configuration and stops the service below.
  win::Handle scm = 0, h = 0;
  api.ScmConnect(scm);
  api.ScmOpenService(scm, "LumivaleVigrel", win::kServiceAllAccess, h);
  win::ServiceConfig cfg;
  CHECK(api.ScmQueryConfig(h, cfg) == win::kSuccess);
  // The quotes matter: the path contains spaces, and without them Windows could take "C:\Program"
  // as the program and the rest as arguments.
  CHECK(cfg.binary_path == "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe\" run");
  CHECK(cfg.display_name == "Lumivale Vigrel");
  CHECK(cfg.description == "Crime and harm prevention from Lumivale.");
  CHECK(cfg.start_type == win::kServiceAutoStart);

  // Tampered with: disabled, another argument, a dependency; then stopped.
  cfg.start_type = win::kServiceDisabledStart;
  cfg.binary_path += " -listen 0.0.0.0:53";
  cfg.dependencies = {"Tcpip"};
  CHECK(api.ScmChangeConfig(h, cfg) == win::kSuccess);
  // A changed configuration takes effect at the next start, so the service is stopped here. As it
  // is also disabled now, the repair has to enable it before it can start it again.
  CHECK(api.ScmStop(h) == win::kSuccess);
  // Waiting for the stop first means that the running state seen after the repair comes from a new
  // start and not from the old process.
  CHECK(waitState(s, pf::MainService, pf::ServiceStopped));
  auto rep = s.RepairService(pf::MainService, main_exe);
  CHECK_OK(rep.status);
  CHECK(rep.repaired);
  CHECK(waitState(s, pf::MainService, pf::ServiceRunning));
  win::ServiceConfig fixed;
  CHECK(api.ScmQueryConfig(h, fixed) == win::kSuccess);
  CHECK(fixed.binary_path == "\"C:\\Program Files\\Lumivale Vigrel\\lumivale-vigrel.exe\" run");
  CHECK(fixed.start_type == win::kServiceAutoStart);
  CHECK(fixed.dependencies.empty());
  // Both handles are closed before the Remove calls below: a deleted service stays in the
  // manager's database while a handle to it is open, and Query would still find it.
  api.ScmClose(h);
  api.ScmClose(scm);

  // The configuration is in order by now. The different path passed here must not count as damage,
  // so outside Wine the repair has to report no change.
  rep = s.RepairService(pf::MainService, "D:\\elsewhere\\lumivale-vigrel.exe");
  CHECK_OK(rep.status);
  if (wine) {
    skip("a second repair reporting no change (Wine does not store failure actions)");
  } else {
    CHECK(!rep.repaired);
  }

  if (wine) {
    skip("ServiceStatus, StopService and Harden (sc.exe query is a stub)");
  } else {
    CHECK(s.ServiceStatus() == "running (Windows service)");
    CHECK_OK(s.Harden());
    CHECK_OK(s.Unharden());
    s.StopService(pf::MainService);
    // Read straight after StopService without polling, so the check expects the service to have
    // stopped by the time that call returns.
    CHECK(s.ServiceStatus() == "stopped (Windows service)");
  }

  // The safe-boot keys go whether or not sc.exe can see the services.
  const std::string minimal = std::string(win::kSafeBootKey) + "\\Minimal\\LumivaleVigrel";
  // Made by hand so that Unharden has a key to remove under Wine too, where Harden was not run.
  CHECK(api.RegCreate(win::Hive::LocalMachine, minimal) == win::kSuccess);
  (void)s.Unharden();
  win::RegValue v;
  CHECK(api.RegGet(win::Hive::LocalMachine, minimal, "", v) == win::kFileNotFound);

  CHECK_OK(s.Remove(pf::WatchdogService));
  CHECK_OK(s.Remove(pf::MainService));
  // Removing an absent service must count as success, so an uninstall can be repeated, while
  // starting one must be an error.
  CHECK_OK(s.Remove(pf::MainService));  // already gone
  CHECK(!s.Query(pf::MainService));
  CHECK(!s.StartService(pf::WatchdogService));
  std::printf("ok services\n");
}

void tray(win::Win32Api& api) {
  auto& t = pf::Native().tray;
  const auto exe = pf::TrayPath();
  { std::FILE* f = _wfopen(exe.c_str(), L"wb"); if (f) std::fclose(f); }
  // The file made above is empty; the test needs a file at that path and looks at the registry
  // value, not at a running tray.
  CHECK_OK(t.InstallTray(exe));
  win::RegValue v;
  const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  CHECK(api.RegGet(win::Hive::LocalMachine, run, "LumivaleVigrelTray", v) == win::kSuccess);
  // The value must be a plain string holding the quoted path, again because the path contains
  // spaces.
  CHECK(v.type == win::RegType::String && v.text == "\"" + u8(exe) + "\"");
  t.RemoveTray();
  CHECK(api.RegGet(win::Hive::LocalMachine, run, "LumivaleVigrelTray", v) == win::kFileNotFound);
  CHECK(!std::filesystem::exists(exe));
  std::printf("ok tray\n");
}

void network(win::Win32Api& api, bool wine) {
  win::WindowsDNS dns(api, pf::Native().run);
  auto up = dns.upAdapters();
  // The variable excuses an empty adapter list and nothing else: if adapters are found, the checks
  // below run even when it is set.
  if (up.empty() && _wgetenv(L"VIGREL_NO_ROUTES")) {
    skip("network settings (no adapter but loopback in this network namespace)");
    return;
  }
  CHECK(!up.empty());
  // CHECK does not stop the function, and up[0] below needs at least one adapter.
  if (up.empty()) return;
  auto net = dns.NetworkDNS();
  // A listed server must already be in the form usable() gives back, so passing it through once
  // more changes nothing.
  for (const auto& s : net.servers) CHECK(pf::usable(s) == s);
  CHECK(!net.servers.empty());  // at least the default gateway
  const std::string key = std::string(win::kTcpipInterfaces) + "\\" + up[0].guid;
  CHECK(api.RegCreate(win::Hive::LocalMachine, key) == win::kSuccess);
  win::RegValue servers{win::RegType::String, "10.9.8.7 10.9.8.7,[fe80::53]", {}, 0, {}};
  win::RegValue domain{win::RegType::String, " smoke.lan ", {}, 0, {}};
  CHECK(api.RegSet(win::Hive::LocalMachine, key, "DhcpNameServer", servers) == win::kSuccess);
  CHECK(api.RegSet(win::Hive::LocalMachine, key, "DhcpDomain", domain) == win::kSuccess);
  net = dns.NetworkDNS();
  CHECK((net.servers == std::vector<std::string>{"10.9.8.7", "fe80::53"}));
  CHECK((net.search_domains == std::vector<std::string>{"smoke.lan"}));
  api.RegRemoveKey(win::Hive::LocalMachine, key);
  if (wine) {
    skip("DNSApplied, ApplyDNS and RestoreDNS (powershell is a stub)");
  } else {
    (void)dns.DNSApplied();
  }
  std::printf("ok network: %zu adapters up\n", up.size());
}

// Runs after the services and the tray, which use the folder. The test stays alive and polls for
// up to twenty seconds until the folder is gone.
void removeAfterExit() {
  const auto dir = pf::InstallPath().parent_path();
  CHECK_OK(pf::Native().machine.RemoveAfterExit(dir));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    Sleep(100);
    gone = !std::filesystem::exists(dir);
  }
  CHECK(gone);
  // An ampersand separates commands in cmd.exe, so a path containing one has to be refused.
  CHECK(!pf::Native().machine.RemoveAfterExit("C:\\x & del C:\\y"));
  std::printf("ok remove after exit\n");
}


// Browser policies through the platform into the real registry, and back.
void browserPolicies(win::Win32Api& api) {
  auto& store = pf::Native().policies;
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  const std::filesystem::path dir = std::filesystem::path(tmp) / L"VigrelSmokePolicies";
  std::filesystem::remove_all(dir);
  const std::string chrome = "SOFTWARE\\Policies\\Google\\Chrome";
  win::RegValue before;
  // Remembers whether the machine had this policy before the test. Removal is then checked against
  // it: present before means present after, absent before means gone.
  const bool had = api.RegGet(win::Hive::LocalMachine, chrome, "DnsOverHttpsMode", before) == win::kSuccess;
  vigrel::browsers::PolicyOptions o;
  o.DisableDoH = true;
  o.BlockVPN = true;
  o.Blocked = vigrel::browsers::vpnExtensionIDs();
  auto applied = vigrel::browsers::ApplyPolicies(store, {}, dir, o);
  CHECK_OK(applied.status);
  CHECK(applied.managed.size() == 6);
  win::RegValue v;
  CHECK(api.RegGet(win::Hive::LocalMachine, chrome, "DnsOverHttpsMode", v) == win::kSuccess && v.text == "off");
  // Chrome's list policies number their values from 1, so a value named "20" shows that at least
  // twenty extensions were written.
  CHECK(api.RegGet(win::Hive::LocalMachine, chrome + "\\ExtensionInstallBlocklist", "20", v) == win::kSuccess);
  CHECK(api.RegGet(win::Hive::LocalMachine, "SOFTWARE\\Policies\\Mozilla\\Firefox\\DNSOverHTTPS", "Locked", v) ==
            win::kSuccess &&
        v.type == win::RegType::Dword && v.number == 1);
  CHECK(std::filesystem::exists(dir / "browser-policies.json"));
  CHECK_OK(vigrel::browsers::RemovePolicies(store, dir));
  CHECK((api.RegGet(win::Hive::LocalMachine, chrome, "DnsOverHttpsMode", v) == win::kSuccess) == had);
  std::vector<std::string> names;
  CHECK(api.RegValueNames(win::Hive::LocalMachine, chrome + "\\ExtensionInstallBlocklist", names) == win::kFileNotFound);
  CHECK(!std::filesystem::exists(dir / "browser-policies.json"));
  std::filesystem::remove_all(dir);
  std::printf("ok browser policies\n");
}

// The hosts repair on a read-only file: Windows refuses to replace it until
// the attribute is cleared; the new file keeps it.
void hostsReadOnly() {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // The space and the accented letter put a path outside plain ASCII through the repair.
  const std::filesystem::path dir = std::filesystem::path(tmp) / L"vigrel hosts \u00e9";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / L"hosts";
  // The repair must leave the first line as it is and take bad.example out of the second, which
  // becomes the address, a tab, good.example and the comment. The CRLF line ends stay.
  const std::string before = "127.0.0.1 localhost\r\n10.0.0.1 bad.example good.example # c\r\n";
  CHECK_OK(vigrel::WriteFileAtomic(file, before, {0644, true}));
  CHECK(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  // Whether this system refuses it at all (else the retry is not reached).
  const auto probe = dir / L"probe", stray = dir / L"stray";
  CHECK_OK(vigrel::WriteFileAtomic(probe, "x", {0644, true}));
  CHECK_OK(vigrel::WriteFileAtomic(stray, "y", {0644, true}));
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY);
  // The answer decides which note is printed, not what is expected: the repaired text and the kept
  // attribute are checked either way.
  const bool refused = !MoveFileExW(stray.c_str(), probe.c_str(), MOVEFILE_REPLACE_EXISTING);
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  auto remove = [](std::string_view h) { return h == "bad.example"; };
  auto r = vigrel::guards::Repair(file, remove, pf::Native().files);
  CHECK_OK(r.status);
  CHECK(r.changed);
  auto text = vigrel::ReadFile(file);
  CHECK(text && *text == "127.0.0.1 localhost\r\n10.0.0.1\tgood.example # c\r\n");
  const DWORD attrs = GetFileAttributesW(file.c_str());
  CHECK(attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY));
  // Counts temporary files the repair left beside hosts, known by the start of their names; there
  // must be none.
  int left = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    left += e.path().filename().wstring().rfind(L".hosts-lumivale-", 0) == 0;
  }
  CHECK(left == 0);
  if (!refused) skip("a read-only file is replaced without clearing its attribute");
  // Windows refuses to delete a read-only file, so the attribute is cleared before the folder is
  // removed.
  SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  std::filesystem::remove_all(dir);
  std::printf("ok hosts repair of a read-only file%s\n", refused ? " (retry after clearing read-only)" : "");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && (std::wcscmp(argv[1], L"run") == 0 || std::wcscmp(argv[1], L"watchdog") == 0)) {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The manager ignores the table's name for a process that holds a single service, so one table
    // does for both. The call returns once the service has stopped, or fails at once if the
    // manager did not start this process.
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(L""), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  win::Win32Api api;
  const bool wine = underWine();
  std::printf("logic smoke%s\n", wine ? " (under Wine)" : "");
  texts();
  paths(api);
  machine(wine);
  runner(api);
  // The order from here matters: services() creates the install folder, tray() puts a file in it,
  // and removeAfterExit() deletes it.
  services(api, wine);
  tray(api);
  network(api, wine);
  hostsReadOnly();
  removeAfterExit();
  browserPolicies(api);
  std::printf("logic: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed ? 1 : 0;
}
