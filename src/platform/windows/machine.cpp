/*
 * Works out where the program's files live and carries out machine-level jobs: tray autostart,
 * questions about the session, token and files, the protected configuration folder and delayed
 * removal. The path functions build on each other, so a change to InstallPath moves the watchdog
 * and tray paths with it. Some steps run command-line tools through a Runner, others call WinApi
 * directly. SeamRunner::Run joins the two: it turns a tool name and arguments into a WinApi
 * process start and the outcome into a RunResult.
 */
#include "core/strings.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

constexpr std::string_view kProduct = "Lumivale Vigrel";
constexpr std::string_view kProgramDataFallback = "C:\\ProgramData";
constexpr std::string_view kProgramFilesFallback = "C:\\Program Files";
constexpr std::string_view kSystemDirFallback = "C:\\Windows\\System32";
constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

// The folder the system reports; the fallback only when the call fails.
std::string folder(WinApi& api, Folder f, std::string_view fallback) {
  std::string out;
  // An empty answer counts as a failure too, since the paths built on this would otherwise lose
  // their root.
  if (api.KnownFolder(f, out) != kSuccess || out.empty()) return std::string(fallback);
  return out;
}

}  // namespace

std::string ConfigDir(WinApi& api) { return JoinPath(folder(api, Folder::ProgramData, kProgramDataFallback), kProduct); }

std::string InstallPath(WinApi& api) {
  return JoinPath(JoinPath(folder(api, Folder::ProgramFiles, kProgramFilesFallback), kProduct), "lumivale-vigrel.exe");
}

std::string WatchdogPath(WinApi& api) { return JoinPath(DirOf(InstallPath(api)), "lumivale-vigrel-watchdog.exe"); }

std::string TrayPath(WinApi& api) { return JoinPath(DirOf(InstallPath(api)), kTrayExe); }

std::string SystemDir(WinApi& api) {
  std::string out;
  if (api.SystemDirectory(out) != kSuccess || out.empty()) return std::string(kSystemDirFallback);
  return out;
}

std::string HostsPath(WinApi& api) { return JoinPath(SystemDir(api), "drivers\\etc\\hosts"); }

// ---------------------------------------------------------------------------

Status WindowsTray::InstallTray(const std::filesystem::path& exe) {
  // The value is a command line, and a path under Program Files holds a space, so the path is
  // quoted. /f overwrites an earlier value without a prompt that nobody would answer.
  auto r = run_.Run("reg", {"add", std::string(kRunKey), "/v", std::string(kTrayValue), "/t", "REG_SZ", "/d",
                            "\"" + Utf8FromPath(exe) + "\"", "/f"});
  if (!r.ok()) return Fail(r.status.error());
  return Ok();
}

// Stops the tray before deleting its file, as Windows does not delete a running executable.
// Results are dropped, so a step that has nothing to remove does not hold up the next.
void WindowsTray::RemoveTray() {
  (void)run_.Run("reg", {"delete", std::string(kRunKey), "/v", std::string(kTrayValue), "/f"});
  (void)run_.Run("taskkill", {"/IM", std::string(kTrayExe), "/F"});
  (void)api_.RemoveFile(TrayPath(api_));
}

// ---------------------------------------------------------------------------

std::string WindowsMachine::ConsoleUser() {
  std::uint32_t session = api_.ActiveConsoleSessionId();
  if (session == kNoConsoleSession) return "";
  std::string name;
  if (api_.SessionUserName(session, name) != kSuccess) return "";
  return name;
}

bool WindowsMachine::Elevated() {
  bool elevated = false;
  return api_.TokenElevated(elevated) == kSuccess && elevated;
}

std::string WindowsMachine::HostName() {
  std::string name;
  if (api_.ComputerName(name) != kSuccess) return "";
  return name;
}

Result<std::filesystem::path> WindowsMachine::ExecutablePath() {
  std::string path;
  if (Code c = api_.ModulePath(path)) return Failf("find this program: {}", api_.ErrorText(c));
  return PathFromUtf8(path);
}

// Names, short names and links all lead to one volume serial and file index.
bool WindowsMachine::SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  PathInfo ia, ib;
  // If either path cannot be looked up the answer is false, so false does not prove that the files
  // differ.
  if (api_.PathInfoOf(Utf8FromPath(a), ia) != kSuccess || api_.PathInfoOf(Utf8FromPath(b), ib) != kSuccess) {
    return false;
  }
  return ia.volume == ib.volume && ia.index == ib.index;
}

Status WindowsMachine::RemoveAfterExit(const std::filesystem::path& dir_path) {
  const std::string dir = Utf8FromPath(dir_path);
  // The folder goes into a command interpreter's line: refuse anything the
  // interpreter would read as more than a name.
  if (dir.empty() || dir.find_first_of("\"&|<>^%") != std::string::npos) {
    return Failf("refusing to schedule removal of {}", Quote(dir));
  }
  const std::string sys = SystemDir(api_);
  // The ping path goes into the line without quotes, so here a space or tab is refused as well.
  if (sys.find_first_of(" \t\"&|<>^%") != std::string::npos) {
    return Failf("unexpected system directory {}", Quote(sys));
  }
  // ping gives the exiting process about two seconds to end and release its
  // executable; it is named by its full path so that nothing in the
  // interpreter's search path or working folder is run instead.
  ProcessSpec spec;
  spec.application = ToolPath(sys, "cmd.exe");
  // The single & runs rmdir whatever ping returns; && would tie the removal to its success.
  spec.command_line = "cmd.exe /c " + ToolPath(sys, "ping.exe") + " -n 3 127.0.0.1 >nul & rmdir /s /q \"" + dir + "\"";
  // Windows does not remove a folder that is some process's working folder, so the interpreter
  // must not start in dir.
  spec.directory = sys;
  spec.wait = false;
  ProcessOutcome ignored;
  if (Code c = api_.RunProcess(spec, ignored)) return Fail(WinErr(api_, c));
  return Ok();
}

Status WindowsMachine::EnsureConfigDir(const std::filesystem::path& dir_path) {
  const std::string dir = Utf8FromPath(dir_path);
  // Missing parents get the default security; only the directory itself
  // needs the protected list.
  std::vector<std::string> missing;
  // Collects parents from the inside out and stops at the root, whose parent is itself: for
  // C:\a\b\c that gives C:\a\b, then C:\a. They are created in reverse, because a folder needs its
  // parent first.
  for (std::string p = DirOf(dir); !p.empty() && p != "." && DirOf(p) != p; p = DirOf(p)) missing.push_back(p);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Code c = api_.CreateDirectorySddl(*it, "");
    // A refused parent may well exist already; if it does not, creating dir below fails and
    // reports it.
    if (c != kSuccess && c != kAlreadyExists && c != kAccessDenied) return Fail(Wrap(WinErr(api_, c), *it));
  }
  Code c = api_.CreateDirectorySddl(dir, std::string(kConfigDirSDDL));
  if (c == kAlreadyExists) {
    // A junction or link there would carry the owner and access list
    // changes below to wherever it points.
    PathInfo info;
    if (Code ic = api_.PathInfoOf(dir, info); ic != kSuccess) return Fail(Wrap(WinErr(api_, ic), dir));
    if (info.reparse) return Failf("{}: is a link or junction, not a folder", dir);
    if (!info.directory) return Failf("{}: is not a folder", dir);
    c = kSuccess;
  }
  // Runs for a new folder and an existing one alike. The owner is set too, because an owner can
  // rewrite the access list whatever it says.
  if (c == kSuccess) c = api_.SetPathOwner(dir, std::string(kAdministratorsSid));
  if (c == kSuccess) c = api_.SetPathSddl(dir, std::string(kConfigDirSDDL));
  if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), dir));
  return Ok();
}

Status WindowsMachine::RestrictConfigDir(const std::filesystem::path& dir) {
  // Drops inherited entries and gives full control to the local system (S-1-5-18) and
  // Administrators (S-1-5-32-544), passed on to files and subfolders. SIDs also work where Windows
  // translates the account names.
  auto r = run_.Run("icacls", {Utf8FromPath(dir), "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                               "*S-1-5-32-544:(OI)(CI)F"});
  if (!r.ok()) return Fail(r.status.error());
  return Ok();
}

// ---------------------------------------------------------------------------

RunResult SeamRunner::Run(const std::string& name, const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.application = ToolPath(SystemDir(api_), name);
  spec.command_line = binPath(name, args);
  if (opt_.limit) spec.limit_ms = opt_.limit->count();
  ProcessOutcome out;
  Code c = api_.RunProcess(spec, out);
  if (c == kFileNotFound || c == kPathNotFound) {
    return {"", Fail(RunFailure(name, args, NotFoundReason(name), "", "", opt_.detail_limit))};
  }
  if (c != kSuccess) {
    std::string reason = "fork/exec " + spec.application + ": " + api_.ErrorText(c);
    return {"", Fail(RunFailure(name, args, reason, "", "", opt_.detail_limit))};
  }
  if (!out.timed_out && out.exit_code == 0) return {std::move(out.out), Ok()};
  // A process ended at the limit is terminated with exit code 1.
  std::string reason = fmt::format("exit status {}", out.timed_out ? 1u : out.exit_code);
  RunResult r;
  // The error takes in out.out, so it is built before the move. The output is returned on failure
  // too, so a caller can search it without looking at the status.
  r.status = Fail(RunFailure(name, args, reason, out.out, out.err, opt_.detail_limit));
  r.output = std::move(out.out);
  return r;
}

}  // namespace vigrel::platform::windows
