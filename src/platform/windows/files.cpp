// Privileged file writes and the profile list, over the WinApi seam.
#include "core/strings.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

bool missing(Code c) { return c == kFileNotFound || c == kPathNotFound; }

Error pathErr(WinApi& api, Code c, std::string_view op, const std::string& path) {
  return Wrap(WinErr(api, c), fmt::format("{} {}", op, path));
}

// Real people's accounts: local and domain users (S-1-5-21-…), not the
// service accounts the profile list also holds.
constexpr std::string_view kUserSidPrefix = "S-1-5-21-";

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Result<FileFacts> WindowsFiles::Inspect(const std::filesystem::path& p) {
  const std::string path = Utf8FromPath(p);
  PathInfo info;
  FileFacts f;
  Code c = api_.PathInfoOf(path, info);
  if (missing(c)) return f;
  if (c != kSuccess) return Fail(pathErr(api_, c, "open", path));
  f.exists = true;
  f.directory = info.directory;
  f.link = info.reparse;
  f.links = info.links;
  f.size = info.size;
  return f;
}

Result<std::string> WindowsFiles::ReadBounded(const std::filesystem::path& p, std::size_t limit) {
  const std::string path = Utf8FromPath(p);
  PathInfo info;
  std::string out;
  Code c = api_.ReadNoFollow(path, limit, info, out);
  if (c != kSuccess) return Fail(pathErr(api_, c, "read", path));
  if (info.reparse) return Failf("{} is a link", path);
  if (info.directory) return Failf("{} is not a regular file", path);
  if (out.size() > limit) return Failf("{} is larger than {} bytes", path, limit);
  return out;
}

Status WindowsFiles::CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable) {
  const std::string path = Utf8FromPath(p);
  Code c = api_.CreateNewFile(path, executable ? std::string() : std::string(kPrivateFileSDDL), std::string(data));
  if (c != kSuccess) return Fail(pathErr(api_, c, "create", path));
  return Ok();
}

Status WindowsFiles::Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string f = Utf8FromPath(from);
  Code c = api_.MoveReplace(f, Utf8FromPath(to));
  if (c != kSuccess) return Fail(pathErr(api_, c, "rename", f));
  return Ok();
}

Status WindowsFiles::CopyFile(const std::filesystem::path& src_path, const std::filesystem::path& dst_path) {
  const std::string src = Utf8FromPath(src_path);
  const std::string dst = Utf8FromPath(dst_path);
  const std::string fresh = dst + ".new";
  const std::string aside = dst + ".replaced";
  // What an earlier copy moved aside can go now that it no longer runs (a
  // failure means it still does; it goes next time).
  (void)api_.RemoveFile(aside);
  (void)api_.RemoveFile(fresh);
  const bool executable = endsWithFold(dst, ".exe");
  Code c = api_.CopyToNewFile(src, fresh, executable ? std::string() : std::string(kPrivateFileSDDL));
  if (c != kSuccess) {
    (void)api_.RemoveFile(fresh);
    return Fail(pathErr(api_, c, "copy to", fresh));
  }
  c = api_.MoveReplace(fresh, dst);
  if (c == kSuccess) return Ok();
  // A running executable cannot be replaced, but it can be renamed: move it
  // aside, put the copy in its place, and put it back if that fails too.
  if (api_.MoveReplace(dst, aside) != kSuccess) {
    (void)api_.RemoveFile(fresh);
    return Fail(pathErr(api_, c, "replace", dst));
  }
  c = api_.MoveReplace(fresh, dst);
  if (c != kSuccess) {
    (void)api_.MoveReplace(aside, dst);
    (void)api_.RemoveFile(fresh);
    return Fail(pathErr(api_, c, "replace", dst));
  }
  (void)api_.RemoveFile(aside);
  return Ok();
}

Result<bool> WindowsFiles::ClearReadOnly(const std::filesystem::path& p) {
  const std::string path = Utf8FromPath(p);
  std::uint32_t attrs = 0;
  Code c = api_.AttributesOf(path, attrs);
  if (c != kSuccess) return Fail(pathErr(api_, c, "attributes of", path));
  if (!(attrs & kAttrReadOnly)) return false;
  c = api_.SetAttributesOf(path, attrs & ~kAttrReadOnly);
  if (c != kSuccess) return Fail(pathErr(api_, c, "clear read-only", path));
  return true;
}

Status WindowsFiles::SetReadOnly(const std::filesystem::path& p) {
  const std::string path = Utf8FromPath(p);
  std::uint32_t attrs = 0;
  Code c = api_.AttributesOf(path, attrs);
  if (c == kSuccess) c = api_.SetAttributesOf(path, attrs | kAttrReadOnly);
  if (c != kSuccess) return Fail(pathErr(api_, c, "set read-only", path));
  return Ok();
}

std::vector<std::filesystem::path> WindowsMachine::UserHomes() {
  std::vector<std::filesystem::path> out;
  std::vector<std::string> sids;
  if (api_.RegSubkeys(Hive::LocalMachine, std::string(kProfileList), sids) != kSuccess) return out;
  std::string sysdir = SystemDir(api_);
  const std::string drive = sysdir.size() >= 2 && sysdir[1] == ':' ? sysdir.substr(0, 2) : "C:";
  for (const auto& sid : sids) {
    if (!startsWithFold(sid, kUserSidPrefix)) continue;
    RegValue v;
    if (api_.RegGet(Hive::LocalMachine, std::string(kProfileList) + "\\" + sid, "ProfileImagePath", v) != kSuccess ||
        (v.type != RegType::String && v.type != RegType::ExpandString) || v.text.empty()) {
      continue;
    }
    std::string home = v.text;
    if (startsWithFold(home, "%SystemDrive%")) home = drive + home.substr(13);
    if (home.find('%') != std::string::npos) continue;  // nothing else is expanded for a profile
    // A profile whose folder is gone, or is a link somewhere else, is not a home.
    PathInfo info;
    if (api_.PathInfoOf(home, info) != kSuccess || !info.directory || info.reparse) continue;
    out.push_back(PathFromUtf8(home));
  }
  return out;
}

}  // namespace vigrel::platform::windows
