// Users' Downloads folders and the quarantine over the WinApi seam.
#include <algorithm>
#include <limits>

#include "core/strings.h"
#include "platform/windows/cmdline.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

// Windows reports a missing last part and a missing folder on the way with different codes; both
// mean there is no such file.
bool missing(Code c) { return c == kFileNotFound || c == kPathNotFound; }

// 1601-01-01 to 1970-01-01 in FILETIME units.
constexpr std::int64_t kEpochDelta = 116444736000000000;

// Keeps a joined path directly inside its folder. Separators could lead elsewhere, a colon can
// name a drive or an alternate data stream, and a NUL would end the name early in a system call.
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Closes a file handle on every path.
class FileHandle {
 public:
  // Takes ownership of the handle: nobody else may close it. Copying is disabled because two
  // owners would close it twice.
  FileHandle(WinApi& api, Handle h) : api_(api), h_(h) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (h_ != kNoHandle) api_.CloseFile(h_);
  }
  Handle get() const { return h_; }

 private:
  WinApi& api_;
  Handle h_;
};

// Holds one open handle for its whole life and asks everything through it, so the answers concern
// the file that was opened, whatever its path names later.
class WinFile final : public OpenedFile {
 public:
  WinFile(WinApi& api, Handle h) : api_(api), h_(api, h) {}
  std::uint64_t Size() const override {
    FileStat st;
    // A failed query reads as size 0, and in Mod as a default time; callers get no error from
    // either.
    return api_.StatHandle(h_.get(), st) == kSuccess ? st.size : 0;
  }
  WallTime Mod() const override {
    FileStat st;
    return api_.StatHandle(h_.get(), st) == kSuccess ? FromFileTime(st.mod) : WallTime{};
  }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) override {
    std::string got;
    // One call reads at most 16 MiB (1 << 24 bytes), which also keeps the count within 32 bits. A
    // larger buffer is filled only in part, so callers must go by the returned length.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(buf.size(), 1u << 24));
    if (Code c = api_.ReadAt(h_.get(), offset, n, got)) return Fail(Wrap(WinErr(api_, c), "read"));
    const std::size_t len = std::min(got.size(), buf.size());
    std::copy_n(got.data(), len, buf.data());
    return len;
  }
  Handle handle() const { return h_.get(); }

 private:
  WinApi& api_;
  FileHandle h_;
};

class WinFolder : public virtual OpenedFolder {
 public:
  WinFolder(WinApi& api, std::string path) : api_(api), dir_(std::move(path)), path_(PathFromUtf8(dir_)) {}
  const std::filesystem::path& Path() const override { return path_; }

  Result<std::vector<DownloadEntry>> List() override {
    std::vector<DirItem> entries;
    if (Code c = api_.ListDirectory(dir_, entries)) return Fail(Wrap(WinErr(api_, c), "list " + dir_));
    std::vector<DownloadEntry> out;
    for (auto& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      DownloadEntry de;
      de.name = std::move(e.name);
      // Links, folders and devices stay in the list, only marked as not regular; Open refuses them
      // on its own check.
      de.regular = !e.stat.directory && !e.stat.reparse && !e.stat.device;
      de.size = e.stat.size;
      de.mod = FromFileTime(e.stat.mod);
      out.push_back(std::move(de));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

  // Has three outcomes: an open file, an error, or success with a null pointer when the file is
  // missing. Callers must test the pointer as well as the result.
  Result<std::unique_ptr<OpenedFile>> Open(std::string_view name) override {
    if (!plainName(name)) return Failf("{}: not a file name", Quote(name));
    const std::string path = JoinPath(dir_, name);
    Handle h = kNoHandle;
    FileStat st;
    Code c = api_.OpenNoFollow(path, h, st);
    if (missing(c)) return std::unique_ptr<OpenedFile>();
    if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), "open " + Quote(name)));
    // Ownership is taken before the checks below, so each refusal closes the handle on return.
    auto f = std::make_unique<WinFile>(api_, h);
    if (st.reparse) return Failf("{} is a link", Quote(name));
    if (st.directory || st.device) return Failf("{} is not a regular file", Quote(name));
    // With 2 links another name would still reach the same data after this one is moved or
    // deleted.
    if (st.links != 1) return Failf("{} has {} links", Quote(name), st.links);
    return std::unique_ptr<OpenedFile>(std::move(f));
  }

  // The handle shares no deleting: the name cannot have changed.
  Status RemoveIfSame(std::string_view name, OpenedFile& f) override {
    // Deletion works on the open handle, so only a file opened by this implementation will do.
    auto* wf = dynamic_cast<WinFile*>(&f);
    if (!wf) return Failf("{}: not this folder's file", Quote(name));
    // A read-only file refuses to be deleted; the download goes all the same.
    (void)api_.SetReadOnlyHandle(wf->handle(), false);
    if (Code c = api_.DeleteHandle(wf->handle())) return Fail(Wrap(WinErr(api_, c), "remove " + Quote(name)));
    return Ok();
  }

 protected:
  WinApi& api_;
  std::string dir_;
  std::filesystem::path path_;
};

class WinQuarantine final : public WinFolder, public QuarantineFolder {
 public:
  using WinFolder::WinFolder;
  // Forwarded explicitly so that calls through either base end in WinFolder's code.
  const std::filesystem::path& Path() const override { return WinFolder::Path(); }
  Result<std::vector<DownloadEntry>> List() override { return WinFolder::List(); }
  Result<std::unique_ptr<OpenedFile>> Open(std::string_view name) override { return WinFolder::Open(name); }
  Status RemoveIfSame(std::string_view name, OpenedFile& f) override { return WinFolder::RemoveIfSame(name, f); }

  // Tries a rename through the open handle first. Across volumes it copies to a temporary file,
  // renames that into place, protects it and removes the original last, so a failure before that
  // point leaves the download where it was.
  Status Take(OpenedFolder& from, std::string_view name, OpenedFile& f, std::string_view to) override {
    auto* wf = dynamic_cast<WinFile*>(&f);
    if (!wf || !plainName(to)) return Failf("{}: not a download", Quote(name));
    const std::string dst = JoinPath(dir_, to);
    // A read-only file cannot be replaced by a rename.
    if (auto st = unlock(dst); !st) return st;
    Code c = api_.RenameHandle(wf->handle(), dst);
    if (c == kSuccess) {
      // The rename moved the very file the handle holds, so its old name is gone and the source
      // folder needs no removal.
      if (Code rc = api_.SetReadOnlyHandle(wf->handle(), true)) return Fail(Wrap(WinErr(api_, rc), "protect " + dst));
      return protect(dst);
    }
    // Only a different volume leads to the copy; any other rename error is final.
    if (c != kNotSameDevice) return Fail(Wrap(WinErr(api_, c), "move " + Quote(name)));
    const std::string tmp = dst + ".tmp";
    (void)api_.RemoveFile(tmp);
    // The copy is created with the private access list, so it does not start out with the folder's
    // inherited access. It reads from the handle, not from the source name.
    if (Code cc = api_.CopyHandleToNewFile(wf->handle(), tmp, std::string(kPrivateFileSDDL))) {
      (void)api_.RemoveFile(tmp);
      return Fail(Wrap(WinErr(api_, cc), "copy to " + tmp));
    }
    if (Code mc = api_.MoveReplace(tmp, dst)) {
      (void)api_.RemoveFile(tmp);
      return Fail(Wrap(WinErr(api_, mc), "rename " + tmp));
    }
    // Opened afresh by path, because the handle in hand still belongs to the original.
    if (auto st = readOnly(dst); !st) return st;
    if (auto st = protect(dst); !st) return st;
    return from.RemoveIfSame(name, f);
  }

  // The data goes to a .tmp file first and replaces the target by a rename, so a failed write
  // leaves the previous content as it was.
  Status Write(std::string_view name, std::string_view data) override {
    if (!plainName(name)) return Failf("{}: not a file name", Quote(name));
    const std::string path = JoinPath(dir_, name);
    const std::string tmp = path + ".tmp";
    (void)api_.RemoveFile(tmp);
    if (Code c = api_.CreateNewFile(tmp, std::string(kPrivateFileSDDL), std::string(data))) {
      return Fail(Wrap(WinErr(api_, c), "create " + tmp));
    }
    if (Code c = api_.MoveReplace(tmp, path)) {
      (void)api_.RemoveFile(tmp);
      return Fail(Wrap(WinErr(api_, c), "rename " + tmp));
    }
    return Ok();
  }

  Result<std::string> Read(std::string_view name, std::size_t limit) override {
    if (!plainName(name)) return Failf("{}: not a file name", Quote(name));
    const std::string path = JoinPath(dir_, name);
    PathInfo info;
    std::string out;
    Code c = api_.ReadNoFollow(path, limit, info, out);
    // A missing file reads as empty text, which callers cannot tell from an empty file.
    if (missing(c)) return std::string();
    if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), "read " + path));
    if (info.reparse || info.directory) return Failf("{} is not a regular file", path);
    // Exactly limit bytes pass; anything longer is an error instead of being cut short.
    if (out.size() > limit) return Failf("{} is larger than {} bytes", path, limit);
    return out;
  }

 private:
  // Clears the read-only mark of an existing target before Take renames over it. A missing target
  // is success, since there is nothing to clear.
  Status unlock(const std::string& path) {
    Handle h = kNoHandle;
    FileStat st;
    Code c = api_.OpenNoFollow(path, h, st);
    if (missing(c)) return Ok();
    if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), "open " + path));
    FileHandle owned(api_, h);
    if (st.read_only) {
      if (Code rc = api_.SetReadOnlyHandle(h, false)) return Fail(Wrap(WinErr(api_, rc), "unprotect " + path));
    }
    return Ok();
  }

  Status readOnly(const std::string& path) {
    Handle h = kNoHandle;
    FileStat st;
    if (Code c = api_.OpenNoFollow(path, h, st)) return Fail(Wrap(WinErr(api_, c), "open " + path));
    FileHandle owned(api_, h);
    if (Code c = api_.SetReadOnlyHandle(h, true)) return Fail(Wrap(WinErr(api_, c), "protect " + path));
    return Ok();
  }

  // A renamed file keeps the access list it had in the user's folder: give
  // it the quarantine's own, and the Administrators as its owner.
  Status protect(const std::string& path) {
    // The owner of a file may rewrite its access list, so a new list alone would not keep the user
    // out.
    Code c = api_.SetPathOwner(path, std::string(kAdministratorsSid));
    if (c == kSuccess) c = api_.SetPathSddl(path, std::string(kPrivateFileSDDL));
    if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), "protect " + path));
    return Ok();
  }
};

// A folder that is there, a folder and no reparse point.
Status plainFolder(WinApi& api, const std::string& path) {
  PathInfo info;
  if (Code c = api.PathInfoOf(path, info)) return Fail(Wrap(WinErr(api, c), path));
  // Tested before the folder check because a junction carries the directory mark too.
  if (info.reparse) return Failf("{}: is a link or junction, not a folder", path);
  if (!info.directory) return Failf("{}: is not a folder", path);
  return Ok();
}

}  // namespace

WallTime FromFileTime(std::int64_t ft) {
  // The wall clock counts nanoseconds, so it reaches only about 1678 to
  // 2262; a file time outside (zero, or made up) is clamped, not wrapped.
  constexpr std::int64_t kMaxTicks = std::numeric_limits<std::int64_t>::max() / 100;
  std::int64_t ticks = 0;
  // A non-negative time minus the delta cannot overflow; only a very negative one can, and it goes
  // to the lower limit. A file time of 0 does not overflow but gives -116444736000000000, which
  // the clamp raises to -92233720368547758.
  if (__builtin_sub_overflow(ft, kEpochDelta, &ticks)) ticks = ft < 0 ? -kMaxTicks : kMaxTicks;
  ticks = std::clamp(ticks, -kMaxTicks, kMaxTicks);
  // The clamp keeps the product within 64 bits: 92233720368547758 * 100 is 9223372036854775800.
  return WallTime{} + std::chrono::duration_cast<WallClock::duration>(std::chrono::nanoseconds(ticks * 100));
}

std::vector<DownloadDir> WindowsDownloads::Folders() {
  const std::string sysdir = SystemDir(api_);
  // A system directory of C:\Windows\System32 gives C:, and text without a drive letter falls back
  // to C: as well.
  const std::string drive = sysdir.size() >= 2 && sysdir[1] == ':' ? sysdir.substr(0, 2) : "C:";
  const std::string users = drive + "\\Users";
  std::vector<DirItem> entries;
  std::vector<DownloadDir> out;
  if (api_.ListDirectory(users, entries) != kSuccess) return out;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    // "All Users", "Default User" and the like are junctions elsewhere.
    if (e.name == "." || e.name == ".." || !e.stat.directory || e.stat.reparse) continue;
    // Downloads is not looked up here, so a listed folder may be missing; OpenFolder finds that
    // out.
    out.push_back({PathFromUtf8(users + "\\" + e.name + "\\Downloads"), -1});
  }
  return out;
}

Result<std::unique_ptr<OpenedFolder>> WindowsDownloads::OpenFolder(const DownloadDir& d) {
  const std::string path = Utf8FromPath(d.path);
  // The user's folder and its Downloads: a junction at either would lead
  // the scan (and the quarantine's moves) anywhere on the machine.
  if (auto st = plainFolder(api_, DirOf(path)); !st) return Fail(st.error());
  if (auto st = plainFolder(api_, path); !st) return Fail(st.error());
  return std::unique_ptr<OpenedFolder>(std::make_unique<WinFolder>(api_, path));
}

Result<std::unique_ptr<QuarantineFolder>> WindowsDownloads::OpenQuarantine(const std::filesystem::path& p) {
  const std::string dir = Utf8FromPath(p);
  Code c = api_.CreateDirectorySddl(dir, std::string(kConfigDirSDDL));
  // An existing folder is accepted only if it is a plain one. It then takes the same path as a new
  // one, so its owner and access list are set again on each opening.
  if (c == kAlreadyExists) {
    if (auto st = plainFolder(api_, dir); !st) return Fail(st.error());
    c = kSuccess;
  }
  // Each step runs only if the one before succeeded, and the first failing code is the one
  // reported.
  if (c == kSuccess) c = api_.SetPathOwner(dir, std::string(kAdministratorsSid));
  if (c == kSuccess) c = api_.SetPathSddl(dir, std::string(kConfigDirSDDL));
  if (c != kSuccess) return Fail(Wrap(WinErr(api_, c), dir));
  return std::unique_ptr<QuarantineFolder>(std::make_unique<WinQuarantine>(api_, dir));
}

}  // namespace vigrel::platform::windows
