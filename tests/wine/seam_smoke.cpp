// Smoke test of the Win32 side of the platform seam, run on Windows or
// under Wine. Started with "service" it is the dummy service it installs;
// with "sleep" it is a process that runs too long.
//
// Under Wine, service failure actions are not stored and powershell and
// icacls are stubs: those checks are skipped there, and say so.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/windows/win32/win32_api.h"

using namespace vigrel::platform::windows;

namespace {

// The same name twice: wide for the Windows calls of the dummy service, narrow for the API under
// test. The two must stay equal.
const wchar_t kServiceW[] = L"VigrelSmokeSvc";
const char kService[] = "VigrelSmokeSvc";
constexpr Code kServiceDatabaseLocked = 1055;

int passed = 0, failed = 0, skipped = 0;

// A failure is counted and printed but does not stop the test function, so the lines after it
// still run, cleanup included.
void check(bool ok, const char* what, int line, const std::string& detail = "") {
  if (ok) {
    ++passed;
    return;
  }
  ++failed;
  std::fprintf(stderr, "FAIL line %d: %s %s\n", line, what, detail.c_str());
}
#define CHECK(cond) check((cond), #cond, __LINE__)
// For calls that return a Code. expr runs once and a failure prints the number it gave; where
// another code is the expected answer, CHECK with a comparison is used instead.
#define CHECK_OK(expr)                                                          \
  do {                                                                          \
    Code c_ = (expr);                                                           \
    check(c_ == kSuccess, #expr, __LINE__, "-> " + std::to_string(c_));         \
  } while (0)

void skip(const char* what) {
  ++skipped;
  std::printf("skipped under Wine: %s\n", what);
}

bool underWine() {
  HMODULE nt = GetModuleHandleW(L"ntdll.dll");
  return nt && GetProcAddress(nt, "wine_get_version") != nullptr;
}

// Compares the last suffix.size() bytes, ignoring case: "C:\Windows\System32" ends with
// "\system32". The length test comes first because the subtraction would wrap around for a shorter
// string.
bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  return CompareStringOrdinal(Wide(s.substr(s.size() - suffix.size())).c_str(), -1, Wide(suffix).c_str(), -1, TRUE) ==
         CSTR_EQUAL;
}

// GetModuleFileNameW returns the length without the terminator, so the view covers the path and
// not the rest of the buffer.
std::string selfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return Narrow(std::wstring_view(buf, n));
}

// Polls the service until it reaches state, for at most thirty seconds.
bool waitState(Win32Api& api, Handle svc, std::uint32_t want) {
  ULONGLONG t0 = GetTickCount64();
  std::uint32_t st = 0;
  for (int i = 0; i < 300; ++i) {
    // A failed query leaves st without meaning, so the state counts only together with success.
    if (api.ScmQueryState(svc, st) == kSuccess && st == want) {
      std::printf("service state %u after %llu ms\n", want, GetTickCount64() - t0);
      return true;
    }
    Sleep(100);
  }
  std::printf("service still in state %u\n", st);
  return false;
}

// ---- the dummy service
SERVICE_STATUS_HANDLE status_handle;
// Ties the two sides of the dummy service together: control() sets it and serviceMain() waits on
// it. wmain creates it before the dispatcher can call either.
HANDLE stop_event;

// Stop is offered while running and in no other state; the zeroed structure reports no error and
// no wait hint.
void report(DWORD state) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(status_handle, &st);
}

// Reports the pending state before waking serviceMain(), so that "stopped" is the last state the
// manager hears.
DWORD WINAPI control(DWORD ctrl, DWORD, void*, void*) {
  if (ctrl == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stop_event);
  }
  return NO_ERROR;
}

// Registers the handler first, since report() needs its handle, then stays in the running state
// until the stop event is set. After "stopped" is reported the process may end at any moment.
void WINAPI serviceMain(DWORD, LPWSTR*) {
  status_handle = RegisterServiceCtrlHandlerExW(kServiceW, control, nullptr);
  report(SERVICE_RUNNING);
  WaitForSingleObject(stop_event, INFINITE);
  report(SERVICE_STOPPED);
}

// ---------------------------------------------------------------------------

void registry(Win32Api& api) {
  // The same round trip in both hives. The LocalMachine half writes below SYSTEM, which takes an
  // elevated process.
  for (Hive hive : {Hive::CurrentUser, Hive::LocalMachine}) {
    const std::string key = hive == Hive::CurrentUser ? "Software\\LumivaleVigrelSmoke"
                                                      : "SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Minimal\\VigrelSmoke";
    CHECK_OK(api.RegCreate(hive, key));
    // The bytes are UTF-8 for two accented letters, so the text survives only if it is converted
    // to and from UTF-16 correctly.
    RegValue s{RegType::String, "h\xc3\xa9llo w\xc3\xb6rld", {}, 0, {}};
    RegValue x{RegType::ExpandString, "%SystemRoot%\\x", {}, 0, {}};
    // The bytes of this number and of the next one differ from each other, so a swapped or cut-off
    // value would show.
    RegValue d{RegType::Dword, "", {}, 0x12345678, {}};
    RegValue q{RegType::Qword, "", {}, 0x1122334455667788ull, {}};
    RegValue m{RegType::MultiString, "", {"a", "b c"}, 0, {}};
    // The length is given because the data starts with a zero byte; built from the bare literal,
    // the string would be empty.
    RegValue b{RegType::Binary, "", {}, 0, std::string("\x00\x01\xff", 3)};
    RegValue def{RegType::String, "Service", {}, 0, {}};
    CHECK_OK(api.RegSet(hive, key, "s", s));
    CHECK_OK(api.RegSet(hive, key, "x", x));
    CHECK_OK(api.RegSet(hive, key, "d", d));
    CHECK_OK(api.RegSet(hive, key, "q", q));
    CHECK_OK(api.RegSet(hive, key, "m", m));
    CHECK_OK(api.RegSet(hive, key, "b", b));
    CHECK_OK(api.RegSet(hive, key, "", def));

    RegValue got;
    // One RegValue takes the reads in turn, so a read has to replace the type as well as the field
    // that goes with it.
    CHECK_OK(api.RegGet(hive, key, "s", got));
    CHECK(got.type == RegType::String && got.text == s.text);
    CHECK_OK(api.RegGet(hive, key, "x", got));
    // The variable must come back unexpanded, as text with its percent signs.
    CHECK(got.type == RegType::ExpandString && got.text == x.text);
    CHECK_OK(api.RegGet(hive, key, "d", got));
    CHECK(got.type == RegType::Dword && got.number == 0x12345678);
    CHECK_OK(api.RegGet(hive, key, "q", got));
    CHECK(got.type == RegType::Qword && got.number == 0x1122334455667788ull);
    CHECK_OK(api.RegGet(hive, key, "m", got));
    CHECK(got.type == RegType::MultiString && got.texts == m.texts);
    CHECK_OK(api.RegGet(hive, key, "b", got));
    CHECK(got.type == RegType::Binary && got.data == b.data);
    CHECK_OK(api.RegGet(hive, key, "", got));
    CHECK(got.type == RegType::String && got.text == "Service");

    std::vector<std::string> names;
    CHECK_OK(api.RegValueNames(hive, key, names));
    // Six named values and the one stored under the empty name make seven.
    CHECK(names.size() == 7);
    CHECK_OK(api.RegCreate(hive, key + "\\Child"));
    std::vector<std::string> subs;
    CHECK_OK(api.RegSubkeys(hive, key, subs));
    CHECK(subs == std::vector<std::string>{"Child"});

    CHECK_OK(api.RegRemoveValue(hive, key, "s"));
    CHECK(api.RegGet(hive, key, "s", got) == kFileNotFound);
    CHECK(api.RegRemoveValue(hive, key, "s") == kFileNotFound);
    // The child goes first, so its parent has no subkeys left when it is deleted.
    CHECK_OK(api.RegRemoveKey(hive, key + "\\Child"));
    CHECK_OK(api.RegRemoveKey(hive, key));
    // Reading from a key that is gone gives the same code as reading a missing value from a key
    // that exists.
    CHECK(api.RegGet(hive, key, "d", got) == kFileNotFound);
    CHECK(api.RegRemoveKey(hive, key) == kFileNotFound);
  }
  std::printf("ok registry\n");
}

void services(Win32Api& api, bool wine) {
  Handle scm = kNoHandle, svc = kNoHandle;
  CHECK_OK(api.ScmConnect(scm));
  // The service must not exist yet; one left by an interrupted run fails here and again at the
  // create below.
  CHECK(api.ScmOpenService(scm, kService, kServiceAllAccess, svc) == kServiceDoesNotExist);

  ServiceConfig cfg;
  cfg.start_type = kServiceDemandStart;
  // The path is quoted in case it contains spaces. The argument "service" sends the started
  // process into the service branch of wmain.
  cfg.binary_path = "\"" + selfPath() + "\" service";
  cfg.display_name = "Vigrel Smoke";
  cfg.description = "Smoke test service.";
  CHECK_OK(api.ScmCreateService(scm, kService, cfg, svc));
  Handle dup = kNoHandle;
  // A second create under the same name must be refused; dup keeps it from touching the handle in
  // svc that the rest of the test uses.
  CHECK(api.ScmCreateService(scm, kService, cfg, dup) == kServiceExists);

  ServiceConfig got;
  CHECK_OK(api.ScmQueryConfig(svc, got));
  CHECK(got.binary_path == cfg.binary_path);
  CHECK(got.display_name == "Vigrel Smoke");
  CHECK(got.description == "Smoke test service.");
  CHECK(got.start_type == kServiceDemandStart);
  CHECK(got.service_type == kServiceWin32OwnProcess);
  CHECK(got.dependencies.empty());
  std::printf("service account: %s\n", got.start_name.c_str());

  // The change starts from the configuration just read, so fields not set here are written back as
  // they were.
  got.start_type = kServiceAutoStart;
  got.display_name = "Vigrel Smoke Changed";
  got.description = "Changed.";
  got.start_name = "LocalSystem";
  got.binary_path = cfg.binary_path + " -x";
  CHECK_OK(api.ScmChangeConfig(svc, got));
  ServiceConfig again;
  CHECK_OK(api.ScmQueryConfig(svc, again));
  CHECK(again.start_type == kServiceAutoStart);
  CHECK(again.display_name == "Vigrel Smoke Changed");
  CHECK(again.description == "Changed.");
  CHECK(again.binary_path == cfg.binary_path + " -x");
  // Puts back the plain command line and the manual start before the service is started below.
  again.binary_path = cfg.binary_path;
  again.start_type = kServiceDemandStart;
  CHECK_OK(api.ScmChangeConfig(svc, again));

  if (wine) {
    skip("service failure actions and their flag (Wine does not store them)");
  } else {
    // Three restarts, after 3, 3 and 10 seconds. The longer last delay shows whether the order
    // survives the round trip.
    FailureActions fa{0, {{kActionRestart, 3000}, {kActionRestart, 3000}, {kActionRestart, 10000}}};
    CHECK_OK(api.ScmSetFailureActions(svc, fa));
    FailureActions rfa;
    CHECK_OK(api.ScmQueryFailureActions(svc, rfa));
    CHECK(rfa.actions.size() == 3 && rfa.actions[2].delay_ms == 10000 && rfa.actions[0].type == kActionRestart);
    CHECK_OK(api.ScmSetFailureFlag(svc, true));
    bool flag = false;
    CHECK_OK(api.ScmQueryFailureFlag(svc, flag));
    CHECK(flag);
  }

  // Right after boot the manager may still hold its start-up lock.
  Code started = kSuccess;
  // Tries for about fifteen seconds while the manager reports its database locked (1055). Any
  // other answer, success included, ends the loop and is judged below.
  for (int i = 0; i < 150; ++i) {
    started = api.ScmStart(svc);
    if (started != kServiceDatabaseLocked) break;
    Sleep(100);
  }
  check(started == kSuccess, "ScmStart", __LINE__, "-> " + std::to_string(started));
  std::printf("service start returned %u\n", started);
  // 4 is the running state in the Windows service API, and 1, used after the stop, is stopped.
  CHECK(waitState(api, svc, 4));
  CHECK(api.ScmStart(svc) == kServiceAlreadyRunning);
  CHECK_OK(api.ScmStop(svc));
  // The wait has to come before the second stop: a service that is still stopping answers with a
  // different code than one that is not active.
  CHECK(waitState(api, svc, 1));
  CHECK(api.ScmStop(svc) == kServiceNotActive);
  CHECK_OK(api.ScmDelete(svc));
  // A deleted service stays in the database until the handles to it are closed, so ours must go
  // before the polling starts.
  api.ScmClose(svc);
  // The entry goes once the stopped service process has let go of it.
  Code c = kSuccess;
  for (int i = 0; i < 100; ++i) {
    Handle gone = kNoHandle;
    c = api.ScmOpenService(scm, kService, kServiceQueryStatus, gone);
    // A probe that still opens the service is closed at once, or it would itself keep the entry
    // alive.
    if (c == kSuccess) api.ScmClose(gone);
    if (c == kServiceDoesNotExist) break;
    Sleep(100);
  }
  CHECK(c == kServiceDoesNotExist);
  api.ScmClose(scm);
  std::printf("ok services\n");
}

void adapters(Win32Api& api) {
  std::uint32_t size = 15000;
  std::vector<AdapterEntry> list;
  Code c = kBufferOverflow;
  // size goes in as the buffer size and comes back as the size needed. A new adapter can make that
  // too small again, so overflow is retried, with three calls at most.
  for (int i = 0; i < 3 && c == kBufferOverflow; ++i) c = api.AdapterAddresses(size, list);
  CHECK_OK(c);
  CHECK(!list.empty());
  int gateways = 0;
  for (const auto& a : list) {
    std::printf("adapter %s status %u type %u gateways %zu\n", a.name.c_str(), a.oper_status, a.if_type,
                a.gateways.size());
    for (const auto& g : a.gateways) {
      // Sixteen bytes is the size of an IPv4 socket address, the smallest a gateway can have here.
      CHECK(g.bytes.size() >= 16);
      ++gateways;
    }
  }
  // Gateways come from the routing table, which Wine maps from the host's;
  // a test network namespace has no default route.
  if (_wgetenv(L"VIGREL_NO_ROUTES")) {
    // A network namespace that has gateways after all is no failure; it just has nothing to skip.
    if (gateways == 0) skip("gateways (no default route in this network namespace)");
  } else {
    CHECK(gateways > 0);
  }
  std::uint32_t tiny = 16;
  // Sixteen bytes cannot hold an adapter, so the call must report the overflow and raise the size
  // to what it needs.
  CHECK(api.AdapterAddresses(tiny, list) == kBufferOverflow && tiny > 16);
  std::printf("ok adapters (%zu, %d gateways)\n", list.size(), gateways);
}

void identity(Win32Api& api) {
  std::uint32_t session = api.ActiveConsoleSessionId();
  // Windows returns this value when no session is attached to the console.
  CHECK(session != 0xFFFFFFFF);
  std::string user;
  CHECK_OK(api.SessionUserName(session, user));
  CHECK(!user.empty());
  bool elevated = false;
  // The call has to succeed; the answer itself is printed at the end and not checked.
  CHECK_OK(api.TokenElevated(elevated));
  std::string host;
  CHECK_OK(api.ComputerName(host));
  CHECK(!host.empty());
  std::string data, files, sys;
  CHECK_OK(api.KnownFolder(Folder::ProgramData, data));
  CHECK_OK(api.KnownFolder(Folder::ProgramFiles, files));
  CHECK_OK(api.SystemDirectory(sys));
  // The drive letter is left open and case is ignored, so a system on another drive passes as
  // well.
  CHECK(endsWithNoCase(data, ":\\ProgramData"));
  CHECK(endsWithNoCase(files, ":\\Program Files"));
  CHECK(endsWithNoCase(sys, "\\system32"));
  std::printf("ok identity: console user %s, elevated %d, host %s, %s, %s, %s\n", user.c_str(), elevated ? 1 : 0,
              host.c_str(), data.c_str(), files.c_str(), sys.c_str());
}

void files(Win32Api& api, bool wine) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  // GetTempPathW ends its result with a backslash, so the name can be added directly.
  const std::string dir = Narrow(tmp) + "VigrelSmokeDir";
  // In this notation D:P is an access list that inherits nothing from its parent. The two entries
  // give full access to the system and to the administrators, and OICI passes them on to files and
  // folders inside.
  const std::string protected_sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Clears an empty folder left by an earlier run, and its result does not matter: normally there
  // is none.
  RemoveDirectoryW(Wide(dir).c_str());
  CHECK_OK(api.CreateDirectorySddl(dir, protected_sddl));
  CHECK(api.CreateDirectorySddl(dir, protected_sddl) == kAlreadyExists);
  std::string sddl;
  CHECK_OK(api.GetPathSddl(dir, sddl));
  std::printf("created with: %s\n", sddl.c_str());
  CHECK(sddl.find("(A;OICI;FA;;;SY)") != std::string::npos);
  // WD stands for Everyone, who must not appear in the list.
  CHECK(sddl.find(";WD)") == std::string::npos);
  if (wine) {
    skip("reading back the protected access list (Wine derives file access lists from Unix permissions)");
  } else {
    CHECK(sddl.find("D:P") == 0);
    CHECK(sddl.find("(A;OICI;FA;;;BA)") != std::string::npos);
  }
  // Drops the administrators to show that setting a list replaces the old one. The first list is
  // put back afterwards, before a file is made in the folder.
  CHECK_OK(api.SetPathSddl(dir, "D:P(A;OICI;FA;;;SY)"));
  CHECK_OK(api.GetPathSddl(dir, sddl));
  if (!wine) CHECK(sddl.find("(A;OICI;FA;;;BA)") == std::string::npos);
  CHECK_OK(api.SetPathSddl(dir, protected_sddl));

  const std::string file = dir + "\\f.txt";
  HANDLE h = CreateFileW(Wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CHECK(h != INVALID_HANDLE_VALUE);
  // The file was opened without sharing, so it cannot be deleted until this handle is closed.
  CloseHandle(h);
  CHECK_OK(api.RemoveFile(file));
  CHECK(api.RemoveFile(file) == kFileNotFound);
  // RemoveDirectoryW fails on a folder that is not empty, so this also confirms that the file is
  // gone.
  CHECK(RemoveDirectoryW(Wide(dir).c_str()));
  CHECK(api.DriveType("C:\\") == DRIVE_FIXED);
  std::printf("ok files\n");
}

void processes(Win32Api& api, bool wine) {
  std::string sys;
  api.SystemDirectory(sys);
  ProcessSpec spec;
  spec.application = sys + "\\cmd.exe";
  // One command line that writes to both streams and ends with 3, so mixed-up streams or a lost
  // exit code would show.
  spec.command_line = "cmd.exe /c echo out&echo err>&2&exit /b 3";
  ProcessOutcome out;
  CHECK_OK(api.RunProcess(spec, out));
  CHECK(out.exit_code == 3);
  CHECK(out.out.find("out") == 0);
  CHECK(out.err.find("err") == 0);
  CHECK(!out.timed_out);

  spec.application = selfPath();
  // The program to run comes from application; this text supplies its arguments, and "sleep" makes
  // wmain print a line and wait thirty seconds.
  spec.command_line = "seam_smoke.exe sleep";
  spec.limit_ms = 500;
  ULONGLONG t0 = GetTickCount64();
  CHECK_OK(api.RunProcess(spec, out));
  ULONGLONG took = GetTickCount64() - t0;
  CHECK(out.timed_out);
  CHECK(out.exit_code == 1);
  CHECK(out.out.find("sleeping") == 0);  // what it printed before it was ended
  // The lower bound shows that the limit was waited for, the upper one that the process was ended
  // long before its thirty seconds were over.
  CHECK(took >= 400 && took < 8000);

  spec.application = sys + "\\cmd.exe";
  spec.command_line = "cmd.exe /c exit 0";
  spec.wait = false;
  CHECK_OK(api.RunProcess(spec, out));
  spec.application = sys + "\\vigrel-no-such-tool.exe";
  spec.wait = true;
  Code missing = api.RunProcess(spec, out);
  // Either code is accepted for a program that does not exist.
  CHECK(missing == kFileNotFound || missing == kPathNotFound);

  if (wine) {
    skip("powershell and icacls (stubs under Wine)");
  } else {
    spec.application = sys + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    spec.command_line = "powershell.exe -NoProfile -NonInteractive -Command \"Write-Output 42\"";
    // spec still carries the 500 ms limit of the sleep case, too short for PowerShell to start in.
    // The new limit holds for icacls as well.
    spec.limit_ms = 60000;
    CHECK_OK(api.RunProcess(spec, out));
    CHECK(out.exit_code == 0 && out.out.find("42") == 0);
    spec.application = sys + "\\icacls.exe";
    spec.command_line = "icacls.exe \"" + sys + "\"";
    CHECK_OK(api.RunProcess(spec, out));
    CHECK(out.exit_code == 0);
  }

  std::vector<ProcessEntry> list;
  CHECK_OK(api.Processes(list));
  bool self = false;
  for (const auto& p : list) {
    // Looked up by process id, since another process may have the same file name. If the id is not
    // listed, self stays false and the check below fails.
    if (p.pid != GetCurrentProcessId()) continue;
    std::string image;
    CHECK_OK(api.ProcessImagePath(p.pid, image));
    self = endsWithNoCase(p.exe_name, "seam_smoke.exe") && endsWithNoCase(image, "\\seam_smoke.exe");
    std::printf("own process: %s %s parent %u\n", p.exe_name.c_str(), image.c_str(), p.parent_pid);
  }
  CHECK(self);
  CHECK(list.size() > 1);

  std::uint64_t t1 = api.TickCount();
  Sleep(50);
  std::uint64_t t2 = api.TickCount();
  // Asks for 30 of the 50 ms slept, because the tick count moves in steps of up to about 16 ms.
  CHECK(t1 > 0 && t2 >= t1 + 30);
  // Zero means a normal start of Windows, not safe mode.
  CHECK(api.SystemMetric(SM_CLEANBOOT) == 0);
  std::printf("ok processes\n");
}


// What the browser guards use: the folders they search, listings that flag
// links, a browser found by its image path, exclusive temporaries replacing
// a file.
void browsers(Win32Api& api, bool wine) {
  std::string x86, profiles;
  CHECK_OK(api.KnownFolder(Folder::ProgramFilesX86, x86));
  CHECK_OK(api.KnownFolder(Folder::UserProfiles, profiles));
  CHECK(endsWithNoCase(x86, ":\\Program Files (x86)"));
  CHECK(endsWithNoCase(profiles, ":\\users"));
  CHECK(api.DriveType("C:\\") == DRIVE_FIXED);

  const wchar_t* home = _wgetenv(L"USERPROFILE");
  CHECK(home != nullptr);
  // The fallback keeps Narrow from being given a null pointer when the variable is missing, since
  // the failed check above does not stop the function.
  const std::string desktop = Narrow(home ? home : L"C:\\users\\Public") + "\\Desktop";
  CreateDirectoryW(Wide(desktop).c_str(), nullptr);
  const std::string dir = desktop + "\\VigrelSmokeChrome";
  CreateDirectoryW(Wide(dir).c_str(), nullptr);
  CreateDirectoryW(Wide(dir + "\\sub").c_str(), nullptr);
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string copy = dir + "\\chrome.exe";
  // The test program itself, under a browser's file name in a folder of its own, so that it can be
  // started and found below.
  CHECK(CopyFileW(self, Wide(copy).c_str(), FALSE));

  std::vector<FolderEntry> entries;
  CHECK_OK(api.ListFolder(dir, entries));
  bool file = false, sub = false;
  for (const auto& e : entries) {
    file |= e.name == "chrome.exe" && !e.directory && !e.reparse;
    sub |= e.name == "sub" && e.directory && !e.reparse;
  }
  CHECK(file && sub);
  const std::string link = dir + "\\link";
  // The second flag lets an account without the symbolic link right make one where Windows is set
  // to permit it. If the system still refuses, the check is skipped.
  if (CreateSymbolicLinkW(Wide(link).c_str(), Wide(dir + "\\sub").c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    CHECK_OK(api.ListFolder(dir, entries));
    bool flagged = false;
    for (const auto& e : entries) flagged |= e.name == "link" && e.reparse;
    PathInfo li;
    const bool opened_flagged = api.PathInfoOf(link, li) == kSuccess && li.reparse;
    std::printf("directory link: listing %s, opened %s\n", flagged ? "flagged" : "not flagged",
                opened_flagged ? "flagged" : "not flagged");
    // On Windows the link has to be flagged. Under Wine a flagged link passes too, and only an
    // unflagged one is skipped.
    if (wine && !flagged) {
      skip("a directory link flagged in a folder listing (Wine lists it as a plain folder)");
    } else {
      CHECK(flagged);
    }
    // Removing a directory link this way takes the link and leaves its target. It must go before
    // the folder that holds it.
    RemoveDirectoryW(Wide(link).c_str());
  } else {
    skip("a directory link below the desktop (this system refuses to make one)");
  }

  ProcessSpec spec;
  spec.application = copy;
  // With "sleep" the copy stays alive for thirty seconds, long enough for the search below, which
  // polls for about five.
  spec.command_line = "chrome.exe sleep";
  spec.wait = false;
  ProcessOutcome started;
  CHECK_OK(api.RunProcess(spec, started));
  std::string found;
  for (int i = 0; i < 50 && found.empty(); ++i) {
    std::vector<ProcessEntry> list;
    CHECK_OK(api.Processes(list));
    for (const auto& p : list) {
      if (!endsWithNoCase(p.exe_name, "chrome.exe")) continue;
      std::string image;
      // The file name alone would also match a real browser. The folder in the image path makes
      // sure that the process ended below is the copy.
      if (api.ProcessImagePath(p.pid, image) == kSuccess && endsWithNoCase(image, "\\VigrelSmokeChrome\\chrome.exe")) {
        found = image;
        HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
        if (h) {
          TerminateProcess(h, 0);
          // Termination finishes after the call returns, and the file of a running program cannot
          // be deleted, so the cleanup further down depends on this wait.
          WaitForSingleObject(h, 5000);
          CloseHandle(h);
        }
      }
    }
    if (found.empty()) Sleep(100);
  }
  CHECK(!found.empty());
  std::printf("found the copy: %s\n", found.c_str());

  const std::string target = dir + "\\policies.json", tmp = target + ".lumivale-tmp";
  CHECK_OK(api.CreateNewFile(target, "", "old"));
  CHECK_OK(api.CreateNewFile(tmp, "", "new"));
  // An existing file must be refused and left untouched: the text read back after the move has to
  // be "new", not "again".
  CHECK(api.CreateNewFile(tmp, "", "again") == kFileExists);
  CHECK_OK(api.MoveReplace(tmp, target));
  PathInfo info;
  std::string data;
  CHECK_OK(api.ReadNoFollow(target, 100, info, data));
  // After the move the target holds the temporary's text, has a single name and is no link.
  CHECK(data == "new" && info.links == 1 && !info.reparse);
  CHECK(api.PathInfoOf(tmp, info) == kFileNotFound);
  api.RemoveFile(target);
  api.RemoveFile(copy);
  RemoveDirectoryW(Wide(dir + "\\sub").c_str());
  // Succeeds only if nothing is left inside, so it checks the cleanup above as well.
  CHECK(RemoveDirectoryW(Wide(dir).c_str()));
  std::printf("ok browsers\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Comes before any test runs, so that a copy started by the service manager reaches the
  // dispatcher quickly and does not run the tests itself.
  if (argc > 1 && std::wcscmp(argv[1], L"service") == 0) {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceW), serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
  }
  if (argc > 1 && std::wcscmp(argv[1], L"sleep") == 0) {
    std::printf("sleeping\n");
    // Output to a pipe is buffered, and processes() has this process ended during the sleep;
    // without the flush the line it looks for would be lost.
    std::fflush(stdout);
    Sleep(30000);
    return 0;
  }

  Win32Api api;
  const bool wine = underWine();
  std::printf("seam smoke%s\n", wine ? " (under Wine)" : "");
  // A known code must have a text of its own, so the result may not begin with the fallback
  // wording. An unknown one gets that wording with the number in decimal, here 3735928559.
  CHECK(api.ErrorText(kAccessDenied).rfind("winapi error", 0) != 0);
  CHECK(api.ErrorText(0xDEADBEEF) == "winapi error #" + std::to_string(0xDEADBEEFu));
  std::printf("error 5: %s\n", api.ErrorText(kAccessDenied).c_str());
  registry(api);
  services(api, wine);
  adapters(api);
  identity(api);
  files(api, wine);
  processes(api, wine);
  browsers(api, wine);
  std::printf("smoke: %d passed, %d failed, %d skipped\n", passed, failed, skipped);
  return failed ? 1 : 0;
}
