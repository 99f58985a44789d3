#pragma once
// The browser interfaces on Windows, over the WinApi seam: the policy
// registry keys, the installation search, process images and drive types.
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/winapi.h"

namespace vigrel::platform::windows {

// The installation search, relative to each installation root.
struct InstallRow {
  std::string_view Name;
  std::string_view Kind;
  std::vector<std::string_view> Rel;
};
const std::vector<InstallRow>& installTable();
// Tor Browser's places inside a home folder.
const std::vector<std::string_view>& torHomePlaces();

class WindowsBrowserProcesses final : public BrowserProcesses {
 public:
  explicit WindowsBrowserProcesses(WinApi& api) : api_(api) {}
  std::string OS() override { return "windows"; }
  std::vector<BrowserProc> processes(const std::function<bool(std::string_view)>& candidate) override;
  bool nonStandardDrive(const std::string& path) override;

 private:
  WinApi& api_;
};

class WindowsBrowserInstalls final : public BrowserInstalls {
 public:
  explicit WindowsBrowserInstalls(WinApi& api) : api_(api) {}
  std::vector<std::string> homes() override;
  // Program Files, Program Files (x86), then every home's AppData\Local.
  std::vector<std::string> roots();
  std::vector<Browser> installed() override;
  std::vector<ProfileRoot> profileRoots() override;
  Result<std::vector<DirEntry>> List(const std::string& dir, std::size_t limit) override;
  Result<std::string> Read(const std::string& path, std::size_t limit) override;
  Result<DirEntry> Look(const std::string& path) override;
  std::string Join(const std::string& dir, const std::string& name) override;

 private:
  WinApi& api_;
};

class WindowsPolicyStore final : public PolicyStore {
 public:
  explicit WindowsPolicyStore(WinApi& api) : api_(api) {}

  bool HasRegistry() override { return true; }
  Status CreateKey(const std::string& key) override;
  Result<PolicyValue> GetValue(const std::string& key, const std::string& name) override;
  Status SetDword(const std::string& key, const std::string& name, std::uint32_t num) override;
  Status SetString(const std::string& key, const std::string& name, const std::string& str) override;
  Result<bool> KeyExists(const std::string& key) override;
  Status DeleteValue(const std::string& key, const std::string& name) override;
  // RegDeleteKey takes a key's values with it: only an empty key goes.
  Status DeleteKeyIfEmpty(const std::string& key) override;

  std::string ChromiumPolicyFile(std::string_view) override { return {}; }
  // Waterfox and LibreWolf: distribution\policies.json beside the executable.
  std::vector<PolicyFile> FirefoxPolicyFiles(const std::vector<Browser>& installed) override;
  Result<std::optional<std::string>> ReadFile(const std::string& path, std::size_t limit) override;
  // Mode bits mean nothing to these files' access lists.
  std::uint32_t FileMode(const std::string&) override { return 0; }
  Status WriteFile(const std::string& path, std::string_view data, std::vector<std::string>& made,
                   std::uint32_t mode = 0644) override;
  Status RemoveFile(const std::string& path) override;
  Result<bool> RemoveDirIfEmpty(const std::string& dir) override;

 private:
  // Below a Program Files folder with no reparse point on the way; missing
  // folders are made (inheriting the protected access) when make is set.
  // False when a folder is missing and make is not set.
  Result<bool> protectedChain(const std::string& path, bool make);
  WinApi& api_;
};

}  // namespace vigrel::platform::windows
