#pragma once
// What the agent, the guards and the commands need from the operating
// system, as small interfaces. Native() gives this machine's
// implementations; tests hand their own to the code under test.
//
// Boot information and connections will join Platform as further members.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/network.h"
#include "platform/netconn.h"
#include "platform/paths.h"
#include "platform/runner.h"

namespace vigrel::platform {

// ---------------------------------------------------------------------------
// Services

// Every service operation takes a kind; any value other than 1 means the
// main service.
enum ServiceKind : int { MainService = 0, WatchdogService = 1 };

// Service states as the service manager reports them.
enum ServiceState : std::uint32_t {
  ServiceStopped = 1,
  ServiceStartPending = 2,
  ServiceStopPending = 3,
  ServiceRunning = 4,
  ServiceContinuePending = 5,
  ServicePausePending = 6,
  ServicePaused = 7,
};

struct RepairResult {
  bool repaired = false;  // something had to be created, changed or started
  Status status;          // a start failure still reports repaired = true
  // The registration itself had to be created or rewritten (not merely the
  // service started): someone removed or disabled it.
  bool changed = false;
};

class Services {
 public:
  virtual ~Services() = default;
  // Creates or repairs the service for exe with args (empty: the kind's
  // default arguments) and starts it.
  virtual Status Install(ServiceKind kind, const std::filesystem::path& exe,
                         const std::vector<std::string>& args) = 0;
  // Stops and deletes the service; success when it does not exist.
  virtual Status Remove(ServiceKind kind) = 0;
  // The current ServiceState.
  virtual Result<std::uint32_t> Query(ServiceKind kind) = 0;
  // Starts it; a service that is already running counts as success.
  virtual Status StartService(ServiceKind kind) = 0;
  // Stops the service and waits about 5 seconds for it; no result.
  virtual void StopService(ServiceKind kind) = 0;
  // Makes the service exist with the right configuration and running.
  virtual RepairResult RepairService(ServiceKind kind, const std::filesystem::path& exe) = 0;
  // A one-line state of the main service for people to read.
  virtual std::string ServiceStatus() = 0;
  // Apply or take back the protection of both services.
  virtual Status Harden() = 0;
  virtual Status Unharden() = 0;
};

// ---------------------------------------------------------------------------
// System DNS settings

// The network's own DNS servers and search domains (core/network.h).
using vigrel::Network;

struct ApplyResult {
  std::string record;  // the previous-servers record (JSON); `previous` on failure
  Status status;
};

class SystemDNS {
 public:
  virtual ~SystemDNS() = default;
  // Points every active adapter at 127.0.0.1 and ::1. previous and the
  // returned record are the previous-servers record kept in config.json.
  virtual ApplyResult ApplyDNS(const std::string& previous) = 0;
  // True when every active adapter already points at the agent; a failure
  // to read the settings gives false.
  virtual bool DNSApplied() = 0;
  // Sets every adapter's DNS servers back to automatic.
  virtual Status RestoreDNS(const std::string& previous) = 0;
  // Never fails: what cannot be read is left out.
  virtual Network NetworkDNS() = 0;
  // Where router mode answers when no addresses are given, read now:
  // every address of the machine on port 53 (the wildcard) unless the
  // system keeps a resolver of its own on one of them.
  virtual std::vector<std::string> RouterListen();
};

// ---------------------------------------------------------------------------
// Firewall rule group

// What the program's rules are to cover.
struct RuleOptions {
  bool block_dot = false;  // DNS over TLS (port 853)
  bool block_doh = false;  // DNS over HTTPS to the public resolvers
  bool force_dns = false;  // plain DNS to every address but loopback
  bool captive = false;    // a captive-portal window: no plain-DNS rules even with force_dns
  // The agent's own encrypted DNS servers' addresses, which the Windows
  // rules leave out (on Linux the agent's socket mark lets it through).
  std::vector<std::string> upstreams;
  // Where Linux writes its rules file for nft (the configuration
  // directory; empty: ConfigDir()).
  std::filesystem::path dir;
};

// How many rules (Windows) the options make: two per kind of rule, one for
// TCP and one for UDP.
int RuleCount(const RuleOptions& opts);

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Replaces the program's rule group by the rules for opts.
  virtual Status Apply(const RuleOptions& opts) = 0;
  // The group is in place for opts (exactly its rules), enabled, and the
  // firewall is on.
  virtual bool Active(const RuleOptions& opts) = 0;
  // Deletes the group; success when there is none.
  virtual Status Remove() = 0;
};

// ---------------------------------------------------------------------------
// Files written with the program's privileges
//
// Places users can write to (their homes, browser folders, downloads) are
// touched only through these calls, so that a link planted there never
// turns a privileged write or read into one somewhere else.

struct FileFacts {
  bool exists = false;
  bool directory = false;
  bool link = false;        // a symbolic link or another reparse point; never followed
  std::uint64_t links = 0;  // hard links to the file
  std::uint64_t size = 0;
};

class Files {
 public:
  virtual ~Files() = default;
  // What is at p, without following a link there; nothing there is
  // exists = false, not an error.
  virtual Result<FileFacts> Inspect(const std::filesystem::path& p) = 0;
  // The whole regular file, opened without following a link; an error for
  // a link, anything but a regular file, or more than limit bytes.
  virtual Result<std::string> ReadBounded(const std::filesystem::path& p, std::size_t limit) = 0;
  // Creates p with data, flushed to disk; fails when anything (a link
  // included) is already there. Owner-only, or readable and runnable by
  // everyone when executable.
  virtual Status CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable = false) = 0;
  // Renames from over to, replacing it (same volume).
  virtual Status Replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Installs a copy of src at dst: written to dst + ".new" (owner-only, or
  // 0755 for an executable), flushed, renamed over dst. Where dst cannot be
  // replaced (a running executable on Windows) it is moved to
  // dst + ".replaced" first and put back if the copy cannot take its place;
  // a ".replaced" file goes at the next copy. No ".new" file stays.
  virtual Status CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst) = 0;
  // Windows' read-only attribute, which keeps a file from being replaced:
  // cleared (answering whether it was set) and set again. Other systems
  // have no such attribute: nothing to clear, nothing done.
  virtual Result<bool> ClearReadOnly(const std::filesystem::path&) { return false; }
  virtual Status SetReadOnly(const std::filesystem::path&) { return Ok(); }
};

// ---------------------------------------------------------------------------
// Tray icon

class Tray {
 public:
  virtual ~Tray() = default;
  // Registers exe to start at every user's sign-in.
  virtual Status InstallTray(const std::filesystem::path& exe) = 0;
  // Removes the registration, ends the process, deletes the file; every
  // failure is ignored.
  virtual void RemoveTray() = 0;
};

// ---------------------------------------------------------------------------
// The machine and its user

class Machine {
 public:
  virtual ~Machine() = default;
  // The user signed in at the physical console, or empty.
  virtual std::string ConsoleUser() = 0;
  // Whether this process runs with administrator rights (needAdmin's test).
  virtual bool Elevated() = 0;
  // The host name as the system reports it; empty when it cannot be read.
  virtual std::string HostName() = 0;
  // Deletes dir with everything in it once this process has exited.
  virtual Status RemoveAfterExit(const std::filesystem::path& dir) = 0;
  // Creates the configuration directory (and missing parents) with
  // owner-only access: on Windows a protected access list for the system
  // account and the Administrators group, on Linux owner root and 0700.
  // An existing directory gets the same protection again.
  virtual Status EnsureConfigDir(const std::filesystem::path& dir) = 0;
  // The separate restriction step run after creating it (icacls on
  // Windows); callers log or print its failure and carry on.
  virtual Status RestrictConfigDir(const std::filesystem::path& dir) = 0;
  // The home folders of the machine's people (Windows: the profile list;
  // Linux: accounts in the login range whose existing home they own).
  virtual std::vector<std::filesystem::path> UserHomes() = 0;
  // The running program's own file (/proc/self/exe on Linux; the Windows
  // build answers through its seam).
  virtual Result<std::filesystem::path> ExecutablePath();
  // Whether both paths exist and name one file (device and inode; volume
  // and file index on Windows).
  virtual bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);
};

// ---------------------------------------------------------------------------
// Browsers: where they are installed and run from, and where their
// policies live.
//
// Paths are UTF-8 text in the system's own form (backslashes on Windows),
// because the browser tables match on the text itself.

struct Browser {
  std::string Name;       // "Chrome", "Tor Browser", ...
  std::string Kind;       // "chromium", "firefox" or "other"
  std::string Path;       // the executable
  bool Portable = false;  // outside a normal installation (Tor Browser always)
  bool Managed = false;   // its policy vendor carries the program's policies
};

struct BrowserProc {
  std::uint32_t PID = 0;
  std::string Exe;  // full path of the executable
};

// One folder entry, as the listing saw it (never following a link).
struct DirEntry {
  std::string name;
  bool directory = false;
  bool link = false;  // symbolic link, junction, mount point or another reparse point
};

class BrowserProcesses {
 public:
  virtual ~BrowserProcesses() = default;
  // "windows" or "linux": which rules say where browsers are installed.
  virtual std::string OS() = 0;
  // Running processes whose image name `candidate` accepts (the name in
  // lower case, a final ".exe" removed); only those are opened.
  virtual std::vector<BrowserProc> processes(const std::function<bool(std::string_view)>& candidate) = 0;
  // The path lies on a removable, network, optical or RAM drive.
  virtual bool nonStandardDrive(const std::string& path) = 0;
};

// Where a browser keeps its users' profiles, relative to a home folder.
struct ProfileRoot {
  std::string Browser;
  std::string Kind;
  std::string Rel;  // joined with the system's separator
};

class BrowserInstalls {
 public:
  virtual ~BrowserInstalls() = default;
  // The people's home folders.
  virtual std::vector<std::string> homes() = 0;
  // Every installation found on disk, in search order (repeats possible).
  virtual std::vector<Browser> installed() = 0;
  virtual std::vector<ProfileRoot> profileRoots() = 0;
  // Reading below the homes, where people may plant links: nothing is
  // followed. The first `limit` entries in byte order of their names.
  virtual Result<std::vector<DirEntry>> List(const std::string& dir, std::size_t limit) = 0;
  // A regular file of at most limit bytes, opened without following a link.
  virtual Result<std::string> Read(const std::string& path, std::size_t limit) = 0;
  // What is at path itself (a link or mount point is flagged, not followed).
  virtual Result<DirEntry> Look(const std::string& path) = 0;
  virtual std::string Join(const std::string& dir, const std::string& name) = 0;
};

// A registry value as the browser policies read it.
struct PolicyValue {
  enum class Type { Absent, String, Number, Other };
  Type type = Type::Absent;
  std::string str;
  std::uint32_t num = 0;
};

// A Firefox-family policies.json to merge the policies into.
struct PolicyFile {
  std::string browser;  // the name that counts as managed when it is written
  std::string path;
};

class PolicyStore {
 public:
  virtual ~PolicyStore() = default;

  // Machine-wide registry values; without a registry every call fails.
  virtual bool HasRegistry() = 0;
  // Creates or opens the key with the rights to query and set values.
  virtual Status CreateKey(const std::string& key) = 0;
  // A missing key or value is Type::Absent.
  virtual Result<PolicyValue> GetValue(const std::string& key, const std::string& name) = 0;
  virtual Status SetDword(const std::string& key, const std::string& name, std::uint32_t num) = 0;
  virtual Status SetString(const std::string& key, const std::string& name, const std::string& str) = 0;
  // Whether the key exists (opened with the right to set values).
  virtual Result<bool> KeyExists(const std::string& key) = 0;
  // A value already gone is success.
  virtual Status DeleteValue(const std::string& key, const std::string& name) = 0;
  // Deletes the key only when it holds neither values nor subkeys.
  virtual Status DeleteKeyIfEmpty(const std::string& key) = 0;

  // Where a Chromium vendor's policies go as a file; empty when it reads
  // them from the registry or this system has no place for them.
  virtual std::string ChromiumPolicyFile(std::string_view vendor) = 0;
  // The Firefox-family policies.json files for the installed browsers (the
  // registry ones excepted).
  virtual std::vector<PolicyFile> FirefoxPolicyFiles(const std::vector<Browser>& installed) = 0;

  // Policy files are written only where nobody but administrators can
  // change a folder on the way; elsewhere these fail with
  // "<path>: not in a protected folder". A missing file reads as nullopt.
  virtual Result<std::optional<std::string>> ReadFile(const std::string& path, std::size_t limit) = 0;
  // The permission bits of an existing file where the system has them
  // (0 elsewhere, or when there is no file).
  virtual std::uint32_t FileMode(const std::string& path) = 0;
  // Replaces the file by data (mode, 0644 unless given) through an exclusive
  // temporary sibling; missing folders are made (0755) and named in made,
  // outermost first.
  virtual Status WriteFile(const std::string& path, std::string_view data, std::vector<std::string>& made,
                           std::uint32_t mode = 0644) = 0;
  // A file already gone is success.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Removes a folder the policies made; false when it is not empty (kept).
  virtual Result<bool> RemoveDirIfEmpty(const std::string& dir) = 0;
};

// ---------------------------------------------------------------------------
// Users' Downloads folders
//
// A Downloads folder belongs to a user who may plant links, FIFOs, hard
// links to other files or swap names while the agent works there. So a
// folder is opened once per scan and everything after goes through that
// handle: files open relative to it without following a link, and are
// hashed and moved through their own handle, checked against the name
// they still have.

// One user's Downloads folder as configured.
struct DownloadDir {
  std::filesystem::path path;
  // The account that must own the folder; -1: no owner check (Windows
  // refuses reparse points instead).
  std::int64_t owner = -1;
};

struct DownloadEntry {
  std::string name;      // the name inside the folder
  bool regular = false;  // a plain file: no link or reparse point, folder, FIFO or device
  std::uint64_t size = 0;
  WallTime mod{};
};

// An opened download (or quarantined file).
class OpenedFile {
 public:
  virtual ~OpenedFile() = default;
  virtual std::uint64_t Size() const = 0;
  virtual WallTime Mod() const = 0;
  // Up to buf.size() bytes from offset; 0 at the end.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) = 0;
};

class OpenedFolder {
 public:
  virtual ~OpenedFolder() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // The entries directly inside, sorted by name, as they are now (never a
  // link's target).
  virtual Result<std::vector<DownloadEntry>> List() = 0;
  // Opens name for reading without following a link; refuses anything but
  // a regular file with a single link. Missing: a null file, no error.
  virtual Result<std::unique_ptr<OpenedFile>> Open(std::string_view name) = 0;
  // Removes name when it is still the file f.
  virtual Status RemoveIfSame(std::string_view name, OpenedFile& f) = 0;
};

// The quarantine folder, opened.
class QuarantineFolder : public virtual OpenedFolder {
 public:
  // Takes f, still named name in from, in as to (replacing a file there):
  // renamed within a volume, else copied from f through an owner-only
  // temporary and the download removed only while it is still f. The
  // result is read-only and the agent's own (0400 owned by this process's
  // user; on Windows read-only under the folder's protected access list).
  virtual Status Take(OpenedFolder& from, std::string_view name, OpenedFile& f, std::string_view to) = 0;
  // Writes name whole with data (owner-only), replacing it.
  virtual Status Write(std::string_view name, std::string_view data) = 0;
  // Reads name whole, at most limit bytes; missing reads as empty.
  virtual Result<std::string> Read(std::string_view name, std::size_t limit) = 0;
};

class Downloads {
 public:
  virtual ~Downloads() = default;
  // Every user's Downloads folder, as found now.
  virtual std::vector<DownloadDir> Folders() = 0;
  // Opens a folder once (a link to it is followed only here) and only when
  // it is a directory owned by its user (Windows: no reparse point on the
  // way below the users' folder).
  virtual Result<std::unique_ptr<OpenedFolder>> OpenFolder(const DownloadDir& d) = 0;
  // Creates the quarantine folder where missing and protects it (0700
  // owned by this process's user; Windows: the configuration folder's
  // protected access list), refusing a link there; then opens it.
  virtual Result<std::unique_ptr<QuarantineFolder>> OpenQuarantine(const std::filesystem::path& p) = 0;
};

// ---------------------------------------------------------------------------
// Outbound connections

class Connections {
 public:
  virtual ~Connections() = default;
  // The connections this device opened to public addresses: established
  // TCP (and, where the system tells them apart, connected UDP) whose local
  // port is not a listening one.
  virtual Result<std::vector<Conn>> Outbound() = 0;
  // This process's id, as Outbound names owners.
  virtual std::int64_t OwnPID() = 0;
};

// ---------------------------------------------------------------------------

// Everything above, for one machine.
struct Platform {
  Runner& cmd;  // time-limited runner for guards and the uninstaller
  Runner& run;  // runner without a limit
  Services& services;
  SystemDNS& dns;
  Tray& tray;
  Machine& machine;
  Firewall& firewall;
  Files& files;
  PolicyStore& policies;
  BrowserInstalls& browsers;
  BrowserProcesses& browser_procs;
  Downloads& downloads;
  Connections& connections;
};

// This machine's implementations (process-wide, created on first use).
Platform& Native();

}  // namespace vigrel::platform
