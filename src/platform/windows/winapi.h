#pragma once
// The thin seam between the Windows logic and Win32. Each operation is one
// system call, or a short fixed sequence of them, with UTF-8 text and Win32
// error codes; every decision is made above it. The Win32 implementation
// lives in win32/ and builds only for Windows; tests use an in-memory one.
//
// Only the standard library is included here so that the Win32 side
// cross-compiles on its own, without the rest of the program. Names avoid
// the function macros of <windows.h> (RegSetValue, DeleteFile ...).
#include <cstdint>
#include <string>
#include <vector>

namespace vigrel::platform::windows {

// A Win32 error code; 0 is success.
using Code = std::uint32_t;

inline constexpr Code kSuccess = 0;
inline constexpr Code kFileNotFound = 2;
inline constexpr Code kPathNotFound = 3;
inline constexpr Code kAccessDenied = 5;
inline constexpr Code kInvalidHandle = 6;
inline constexpr Code kInvalidParameter = 87;
inline constexpr Code kBufferOverflow = 111;
inline constexpr Code kNotSameDevice = 17;
inline constexpr Code kSharingViolation = 32;
inline constexpr Code kFileExists = 80;
inline constexpr Code kAlreadyExists = 183;
inline constexpr Code kMoreData = 234;
inline constexpr Code kServiceRequestTimeout = 1053;
inline constexpr Code kServiceAlreadyRunning = 1056;
inline constexpr Code kServiceDisabled = 1058;
inline constexpr Code kServiceDoesNotExist = 1060;
inline constexpr Code kServiceCannotAcceptControl = 1061;
inline constexpr Code kServiceNotActive = 1062;
inline constexpr Code kServiceSpecificError = 1066;
inline constexpr Code kServiceMarkedForDelete = 1072;
inline constexpr Code kServiceExists = 1073;

// ---------------------------------------------------------------------------
// Registry

enum class Hive { LocalMachine, CurrentUser, Users };

enum class RegType : std::uint32_t {
  None = 0,
  String = 1,        // REG_SZ
  ExpandString = 2,  // REG_EXPAND_SZ
  Binary = 3,
  Dword = 4,
  MultiString = 7,
  Qword = 11,
};

struct RegValue {
  RegType type = RegType::None;
  std::string text;                // String, ExpandString (not expanded)
  std::vector<std::string> texts;  // MultiString
  std::uint64_t number = 0;        // Dword, Qword
  std::string data;                // raw bytes of every other type
};

// ---------------------------------------------------------------------------
// Service manager

using Handle = std::uint64_t;  // 0 is no handle
inline constexpr Handle kNoHandle = 0;

inline constexpr std::uint32_t kServiceQueryConfig = 0x0001;
inline constexpr std::uint32_t kServiceChangeConfig = 0x0002;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;
inline constexpr std::uint32_t kServiceDelete = 0x10000;
inline constexpr std::uint32_t kServiceAllAccess = 0xF01FF;

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabledStart = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

struct ServiceConfig {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceAutoStart;
  std::uint32_t error_control = kServiceErrorNormal;
  std::string binary_path;
  std::vector<std::string> dependencies;
  std::string start_name;  // empty when creating: the local system account
  std::string display_name;
  std::string description;
};

inline constexpr std::uint32_t kActionNone = 0;
inline constexpr std::uint32_t kActionRestart = 1;

struct FailureAction {
  std::uint32_t type = kActionNone;
  std::uint32_t delay_ms = 0;
};

struct FailureActions {
  std::uint32_t reset_period_s = 0;
  std::vector<FailureAction> actions;
};

// ---------------------------------------------------------------------------
// Network adapters

struct SockAddr {
  std::string bytes;  // the socket address as the system returned it
};

struct AdapterEntry {
  std::string name;  // the adapter's GUID in braces
  std::uint32_t oper_status = 0;
  std::uint32_t if_type = 0;
  std::vector<SockAddr> gateways;
};

// ---------------------------------------------------------------------------
// Processes

struct ProcessSpec {
  std::string application;   // full path of the executable
  std::string command_line;  // the raw command line
  std::string directory;     // working directory; empty: this process's
  bool wait = true;          // false: start and forget (no capture)
  std::int64_t limit_ms = -1;  // killed (exit code 1) after this long; -1 none
};

struct ProcessOutcome {
  bool timed_out = false;
  std::uint32_t exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;
};

enum class Folder { ProgramData, ProgramFiles, ProgramFilesX86, UserProfiles };

// One entry of a folder listing; a reparse point is reported, never entered.
struct FolderEntry {
  std::string name;
  bool directory = false;
  bool reparse = false;
};

// FILE_ATTRIBUTE_READONLY: the file cannot be written, deleted or replaced.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;

// What an opened path is (the handle's own facts, never a link's target).
struct PathInfo {
  bool directory = false;
  bool reparse = false;     // a reparse point: symbolic link, junction, mount point ...
  std::uint32_t links = 0;  // hard links
  std::uint64_t size = 0;
  // Which file it is: the volume's serial number and the file's index on it.
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
};

// An opened file's own facts (GetFileInformationByHandle), or a directory
// entry's (FindFirstFile: no links, volume or index there).
struct FileStat {
  bool directory = false;
  bool reparse = false;
  bool device = false;      // a device or anything else that is no disk file
  bool read_only = false;
  std::uint32_t links = 0;  // hard links
  std::uint64_t size = 0;
  std::int64_t mod = 0;     // last write, 100 ns units since 1601 (FILETIME)
  std::uint64_t volume = 0;  // volume serial number
  std::uint64_t index = 0;   // file index on that volume
};

struct DirItem {
  std::string name;
  FileStat stat;
};

// ---------------------------------------------------------------------------

class WinApi {
 public:
  virtual ~WinApi() = default;

  // The system's text for an error code.
  virtual std::string ErrorText(Code c) = 0;

  // Registry, 64-bit view; paths below the hive, separated by backslashes.
  // RegCreate creates missing parents and opens for setting values.
  virtual Code RegCreate(Hive hive, const std::string& path) = 0;
  // kFileNotFound when the key or the value is missing.
  virtual Code RegGet(Hive hive, const std::string& path, const std::string& name, RegValue& out) = 0;
  virtual Code RegSet(Hive hive, const std::string& path, const std::string& name, const RegValue& v) = 0;
  virtual Code RegRemoveValue(Hive hive, const std::string& path, const std::string& name) = 0;
  // Deletes a key without subkeys.
  virtual Code RegRemoveKey(Hive hive, const std::string& path) = 0;
  virtual Code RegSubkeys(Hive hive, const std::string& path, std::vector<std::string>& out) = 0;
  virtual Code RegValueNames(Hive hive, const std::string& path, std::vector<std::string>& out) = 0;

  // Service control manager.
  virtual Code ScmConnect(Handle& scm) = 0;
  virtual Code ScmOpenService(Handle scm, const std::string& name, std::uint32_t access, Handle& svc) = 0;
  // Creates with every field of cfg (description included).
  virtual Code ScmCreateService(Handle scm, const std::string& name, const ServiceConfig& cfg, Handle& svc) = 0;
  virtual Code ScmQueryConfig(Handle svc, ServiceConfig& out) = 0;
  // Writes every field of cfg; an empty dependency list clears them.
  virtual Code ScmChangeConfig(Handle svc, const ServiceConfig& cfg) = 0;
  virtual Code ScmQueryFailureActions(Handle svc, FailureActions& out) = 0;
  virtual Code ScmSetFailureActions(Handle svc, const FailureActions& fa) = 0;
  virtual Code ScmQueryFailureFlag(Handle svc, bool& on) = 0;
  virtual Code ScmSetFailureFlag(Handle svc, bool on) = 0;
  virtual Code ScmStart(Handle svc) = 0;
  virtual Code ScmStop(Handle svc) = 0;
  virtual Code ScmQueryState(Handle svc, std::uint32_t& state) = 0;
  virtual Code ScmDelete(Handle svc) = 0;
  virtual void ScmClose(Handle h) = 0;

  // GetAdaptersAddresses (all families, gateways included) with a buffer of
  // size bytes; on kBufferOverflow size is the size asked for.
  virtual Code AdapterAddresses(std::uint32_t& size, std::vector<AdapterEntry>& out) = 0;

  // Sessions, token, names, folders.
  virtual std::uint32_t ActiveConsoleSessionId() = 0;  // 0xFFFFFFFF: none
  virtual Code SessionUserName(std::uint32_t session, std::string& out) = 0;
  virtual Code TokenElevated(bool& out) = 0;
  virtual Code ComputerName(std::string& out) = 0;
  // The running program's own file.
  virtual Code ModulePath(std::string& out) = 0;
  virtual Code KnownFolder(Folder f, std::string& out) = 0;
  virtual Code SystemDirectory(std::string& out) = 0;

  // Files. CreateDirectorySddl gives kAlreadyExists for an existing one; an
  // empty sddl means the default security.
  virtual Code CreateDirectorySddl(const std::string& path, const std::string& sddl) = 0;
  // Replaces the access list with the (protected) one of sddl.
  virtual Code SetPathSddl(const std::string& path, const std::string& sddl) = 0;
  virtual Code GetPathSddl(const std::string& path, std::string& sddl) = 0;
  // Makes the account or group sid ("S-1-5-32-544") the owner of path.
  virtual Code SetPathOwner(const std::string& path, const std::string& sid) = 0;
  virtual Code RemoveFile(const std::string& path) = 0;
  virtual std::uint32_t DriveType(const std::string& root) = 0;

  // Files touched with the program's privileges. Each opens its path
  // without following a reparse point there (FILE_FLAG_OPEN_REPARSE_POINT)
  // and gives kFileNotFound or kPathNotFound when it is missing.
  virtual Code PathInfoOf(const std::string& path, PathInfo& out) = 0;
  // Reports the opened path in info and, for a plain file, reads at most
  // limit + 1 bytes of it into out.
  virtual Code ReadNoFollow(const std::string& path, std::uint64_t limit, PathInfo& info, std::string& out) = 0;
  // Creates a new file (kFileExists when anything is there) with the access
  // list of sddl (empty: inherited), writes data and flushes it to disk.
  virtual Code CreateNewFile(const std::string& path, const std::string& sddl, const std::string& data) = 0;
  // The same with the content of src, read in pieces.
  virtual Code CopyToNewFile(const std::string& src, const std::string& dst, const std::string& sddl) = 0;
  // Renames from to to, replacing it, written through to disk.
  virtual Code MoveReplace(const std::string& from, const std::string& to) = 0;
  // The entries of a folder (without "." and ".."), in the system's order.
  virtual Code ListFolder(const std::string& path, std::vector<FolderEntry>& out) = 0;
  // The attributes of path (following links, as replacing a file does) and
  // setting them: GetFileAttributes and SetFileAttributes.
  virtual Code AttributesOf(const std::string& path, std::uint32_t& attrs) = 0;
  virtual Code SetAttributesOf(const std::string& path, std::uint32_t attrs) = 0;

  // Files a user may change under the program's feet (Downloads), worked
  // on through one handle. OpenNoFollow opens path itself, never a reparse
  // point's target, for reading, deleting and changing attributes, sharing
  // only reading: nobody writes, renames or deletes it while it is open.
  virtual Code ListDirectory(const std::string& dir, std::vector<DirItem>& out) = 0;
  virtual Code OpenNoFollow(const std::string& path, Handle& file, FileStat& st) = 0;
  virtual Code StatHandle(Handle file, FileStat& st) = 0;
  // At most n bytes from offset into out (empty at the end).
  virtual Code ReadAt(Handle file, std::uint64_t offset, std::uint32_t n, std::string& out) = 0;
  // Renames the handle's file to `to`, replacing a file there;
  // kNotSameDevice across volumes.
  virtual Code RenameHandle(Handle file, const std::string& to) = 0;
  // Deletes the handle's file (when the last handle closes).
  virtual Code DeleteHandle(Handle file) = 0;
  virtual Code SetReadOnlyHandle(Handle file, bool on) = 0;
  // A new file at dst (kFileExists when anything is there) with the access
  // list of sddl and the whole content of file, flushed to disk.
  virtual Code CopyHandleToNewFile(Handle file, const std::string& dst, const std::string& sddl) = 0;
  virtual void CloseFile(Handle file) = 0;

  // Processes. RunProcess gives standard input from the null device and no
  // window.
  virtual Code RunProcess(const ProcessSpec& spec, ProcessOutcome& out) = 0;
  // A snapshot of the running processes: ids and image names only, so
  // that nothing is opened that the caller does not ask about.
  virtual Code Processes(std::vector<ProcessEntry>& out) = 0;
  // Opens one process with the right to query limited information and
  // reads the full path of its image.
  virtual Code ProcessImagePath(std::uint32_t pid, std::string& out) = 0;

  virtual std::uint64_t TickCount() = 0;
  virtual int SystemMetric(int index) = 0;
};

}  // namespace vigrel::platform::windows
