/*
 * Declares the class that answers the WinApi interface on Windows, together with the two
 * converters between UTF-8 and UTF-16 text. Callers pass narrow strings and get a Code back from
 * most calls, while results come out through reference parameters. Service and file work runs in
 * chains: one call fills a Handle, later calls take it, and a close call ends its use.
 */
#pragma once
// The WinApi seam over the real Win32 calls. This header stays free of
// <windows.h> so that files using it keep the platform's own names
// (StartService, ...) instead of the system's macros.
#include <string>
#include <string_view>

#include "platform/windows/winapi.h"

namespace vigrel::platform::windows {

// Lengths do not carry over between the two forms: U+00E9 is two bytes in UTF-8 but one UTF-16
// unit, so take the size from the returned string.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Each method overrides one in WinApi, so a signature has to change in both places. The class
// declares no data members; what links one call to the next is the Handle the caller holds.
class Win32Api final : public WinApi {
 public:
  // The code is an argument, so the text can still be requested after later calls have replaced
  // the thread's last error.
  std::string ErrorText(Code c) override;

  Code RegCreate(Hive hive, const std::string& path) override;
  Code RegGet(Hive hive, const std::string& path, const std::string& name, RegValue& out) override;
  Code RegSet(Hive hive, const std::string& path, const std::string& name, const RegValue& v) override;
  Code RegRemoveValue(Hive hive, const std::string& path, const std::string& name) override;
  Code RegRemoveKey(Hive hive, const std::string& path) override;
  Code RegSubkeys(Hive hive, const std::string& path, std::vector<std::string>& out) override;
  Code RegValueNames(Hive hive, const std::string& path, std::vector<std::string>& out) override;

  // ScmConnect comes first, since opening or creating a service needs its handle. Windows may
  // accept a stop before the service has ended, so ScmQueryState is the way to learn the outcome.
  // Service handles go to ScmClose and file handles to CloseFile; both share the type Handle, so
  // the compiler won't catch a mix-up.
  Code ScmConnect(Handle& scm) override;
  Code ScmOpenService(Handle scm, const std::string& name, std::uint32_t access, Handle& svc) override;
  Code ScmCreateService(Handle scm, const std::string& name, const ServiceConfig& cfg, Handle& svc) override;
  Code ScmQueryConfig(Handle svc, ServiceConfig& out) override;
  Code ScmChangeConfig(Handle svc, const ServiceConfig& cfg) override;
  Code ScmQueryFailureActions(Handle svc, FailureActions& out) override;
  Code ScmSetFailureActions(Handle svc, const FailureActions& fa) override;
  Code ScmQueryFailureFlag(Handle svc, bool& on) override;
  Code ScmSetFailureFlag(Handle svc, bool on) override;
  Code ScmStart(Handle svc) override;
  Code ScmStop(Handle svc) override;
  Code ScmQueryState(Handle svc, std::uint32_t& state) override;
  Code ScmDelete(Handle svc) override;
  void ScmClose(Handle h) override;

  Code AdapterAddresses(std::uint32_t& size, std::vector<AdapterEntry>& out) override;

  std::uint32_t ActiveConsoleSessionId() override;
  Code SessionUserName(std::uint32_t session, std::string& out) override;
  Code TokenElevated(bool& out) override;
  Code ComputerName(std::string& out) override;
  Code ModulePath(std::string& out) override;
  Code KnownFolder(Folder f, std::string& out) override;
  Code SystemDirectory(std::string& out) override;

  // Calls that take a path look the name up afresh each time, whereas those given a handle from
  // OpenNoFollow stay on the same file even if the name is reused. ReadAt has a 32-bit count, so
  // one call can request at most 4294967295 bytes and larger files need repeated calls with a
  // growing offset.
  Code CreateDirectorySddl(const std::string& path, const std::string& sddl) override;
  Code SetPathSddl(const std::string& path, const std::string& sddl) override;
  Code GetPathSddl(const std::string& path, std::string& sddl) override;
  Code SetPathOwner(const std::string& path, const std::string& sid) override;
  Code RemoveFile(const std::string& path) override;
  std::uint32_t DriveType(const std::string& root) override;
  Code PathInfoOf(const std::string& path, PathInfo& out) override;
  Code ReadNoFollow(const std::string& path, std::uint64_t limit, PathInfo& info, std::string& out) override;
  Code CreateNewFile(const std::string& path, const std::string& sddl, const std::string& data) override;
  Code CopyToNewFile(const std::string& src, const std::string& dst, const std::string& sddl) override;
  Code ListDirectory(const std::string& dir, std::vector<DirItem>& out) override;
  Code OpenNoFollow(const std::string& path, Handle& file, FileStat& st) override;
  Code StatHandle(Handle file, FileStat& st) override;
  Code ReadAt(Handle file, std::uint64_t offset, std::uint32_t n, std::string& out) override;
  Code RenameHandle(Handle file, const std::string& to) override;
  Code DeleteHandle(Handle file) override;
  Code SetReadOnlyHandle(Handle file, bool on) override;
  Code CopyHandleToNewFile(Handle file, const std::string& dst, const std::string& sddl) override;
  void CloseFile(Handle file) override;
  Code MoveReplace(const std::string& from, const std::string& to) override;
  Code ListFolder(const std::string& path, std::vector<FolderEntry>& out) override;
  Code AttributesOf(const std::string& path, std::uint32_t& attrs) override;
  Code SetAttributesOf(const std::string& path, std::uint32_t attrs) override;

  Code RunProcess(const ProcessSpec& spec, ProcessOutcome& out) override;
  Code Processes(std::vector<ProcessEntry>& out) override;
  Code ProcessImagePath(std::uint32_t pid, std::string& out) override;

  // The 64-bit result matters: a 32-bit millisecond count wraps after 4294967296 / 86400000, about
  // 49.7 days.
  std::uint64_t TickCount() override;
  int SystemMetric(int index) override;
};

}  // namespace vigrel::platform::windows
