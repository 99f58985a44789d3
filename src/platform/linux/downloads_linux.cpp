// Users' Downloads folders and the quarantine on Linux: every file call
// after the folder's own open is relative to a descriptor, without
// following links, and checked against the device and inode it had.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/strings.h"
#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

// Applies to the user-dirs.dirs text in readSmall: exactly 65536 bytes still pass, one more makes
// the result empty, and the user then gets the default folder.
constexpr std::size_t kUserDirsLimit = 64 * 1024;

Error sysErr(std::string_view op, std::string_view what, int err) {
  return Errorf("{} {}: {}", op, what, std::strerror(err));
}

// Sole owner of one descriptor; a negative value means it holds none. Moving leaves -1 behind so
// that one destructor closes the number. A copy would close it twice, and the second close could
// hit an unrelated descriptor opened in between.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  // Swaps instead of closing: the old descriptor stays open until the moved-from object is
  // destroyed.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the tick
// of WallClock allows.
WallTime modOf(const struct stat& st) {
  return WallTime{} + std::chrono::duration_cast<WallClock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A name that stays inside its folder.
bool plainName(std::string_view name) {
  // Without a slash the name cannot lead into another folder. A NUL is refused because c_str()
  // would end there: "a", NUL, "b" would pass as three characters but open "a".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A small regular file in a user's home, never through a link there, never
// a FIFO that would block.
std::string readSmall(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // The type is asked of the open descriptor, so the answer holds for the very file read below.
  // Failure here looks the same as an empty file, and DownloadDirsAt then takes the default.
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after the append, so the string exceeds the limit by at most one 4096-byte buffer
    // before it is dropped.
    if (out.size() > kUserDirsLimit) return {};
  }
  return out;
}

// XDG_DOWNLOAD_DIR as user-dirs.dirs writes it: "$HOME/..." or an absolute
// path, in double quotes. Anything else (or the home itself) is no folder.
std::string xdgDownloadDir(std::string_view text, const std::string& home) {
  // With home /home/u, the line XDG_DOWNLOAD_DIR="$HOME/Files/" loses its quotes, becomes
  // /home/u/Files/ and, with the trailing slash gone, /home/u/Files. An empty result tells the
  // caller that no line was usable.
  std::string found;
  for (auto line : Split(text, "\n")) {
    line = TrimSpace(line);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
    if (!HasPrefix(line, key)) continue;
    auto v = line.substr(key.size());
    // Quotes come off only as a pair. A value with just an opening quote keeps it, matches neither
    // form below and is skipped.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    std::string path;
    if (HasPrefix(v, "$HOME/")) {
      path = home + "/" + std::string(v.substr(6));
    } else if (HasPrefix(v, "/")) {
      path = std::string(v);
    } else {
      continue;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // "$HOME/" has been trimmed to the home itself by now and is dropped here. A ".." step after
    // the start is refused too, since it could climb out of the folder that the text seems to
    // name.
    if (path == home || path.find("/../") != std::string::npos || HasSuffix(path, "/..")) continue;
    found = std::move(path);  // the last line wins, as the shell reading it would have it
  }
  return found;
}

// An open regular file plus the device and inode it had when opened. The pair is never refreshed.
// While the descriptor is open the inode number cannot be reused, so a name that later shows the
// same pair is still this file. Size and Mod ask the descriptor on each call and follow later
// changes.
class LinuxFile final : public OpenedFile {
 public:
  LinuxFile(Fd fd, const struct stat& st) : fd_(std::move(fd)), dev_(st.st_dev), ino_(st.st_ino) {}
  std::uint64_t Size() const override {
    struct stat st {};
    // A failed fstat gives 0, which a caller cannot tell from an empty file.
    return ::fstat(fd_.fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  WallTime Mod() const override {
    struct stat st {};
    return ::fstat(fd_.fd, &st) == 0 ? modOf(st) : WallTime{};
  }
  // pread leaves the descriptor's own position alone, so calls may use any offsets in any order.
  // The count may be smaller than the buffer; for a non-empty buffer, 0 means the offset is at or
  // past the end.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::pread(fd_.fd, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(sysErr("read", "file", errno));
    }
  }
  // Both numbers are needed: inode numbers repeat from one filesystem to another.
  bool Is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }
  int fd() const { return fd_.fd; }

 private:
  Fd fd_;
  dev_t dev_;
  ino_t ino_;
};

// Names are looked up relative to fd_, so renaming or replacing the folder at path_ does not
// redirect later calls. path_ serves only Path() and the error texts.
class LinuxFolder : public virtual OpenedFolder {
 public:
  LinuxFolder(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  const std::filesystem::path& Path() const override { return path_; }

  Result<std::vector<DownloadEntry>> List() override {
    // closedir closes the descriptor that fdopendir was given, so the stream gets a duplicate and
    // fd_ stays usable. The duplicate shares its read position with fd_, which is why the stream
    // is rewound: a second List would otherwise start where the first ended.
    int dup = ::fcntl(fd_.fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(sysErr("list", path_.string(), errno));
    DIR* d = ::fdopendir(dup);
    if (!d) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(dup);
      return Fail(sysErr("list", path_.string(), err));
    }
    ::rewinddir(d);
    std::vector<DownloadEntry> out;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Gone between the listing and the look: never there.
      if (::fstatat(fd_.fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      DownloadEntry de;
      de.name = std::string(name);
      // The look above does not follow links, so a link is listed with regular false and with its
      // own size and time, not those of its target.
      de.regular = S_ISREG(st.st_mode);
      de.size = static_cast<std::uint64_t>(st.st_size);
      de.mod = modOf(st);
      out.push_back(std::move(de));
    }
    ::closedir(d);
    // readdir promises no order; sorting by name makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }

  // Has three outcomes: an error, a null pointer when the name does not exist, and an open file.
  // Callers must test the Result and then the pointer, as LinuxQuarantine::Read does.
  Result<std::unique_ptr<OpenedFile>> Open(std::string_view name) override {
    if (!plainName(name)) return Failf("{}: not a file name", Quote(name));
    const std::string n(name);
    // Non-blocking so that a FIFO planted under the name cannot hold the
    // agent; no controlling terminal from a device.
    Fd fd(::openat(fd_.fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.fd < 0) {
      if (errno == ENOENT) return std::unique_ptr<OpenedFile>();
      // With O_NOFOLLOW, a link as the final name fails with ELOOP, which gets its own message.
      if (errno == ELOOP) return Failf("{} is a link", Quote(name));
      return Fail(sysErr("open", Quote(name), errno));
    }
    // All checks from here on use the descriptor, so swapping the name after the open cannot
    // change what they see. The same stat gives LinuxFile its device and inode.
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return Fail(sysErr("stat", Quote(name), errno));
    if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", Quote(name));
    // Another name of the same file may be anywhere on the volume: what is
    // done to this one would reach that file too.
    if (st.st_nlink != 1) return Failf("{} has {} links", Quote(name), st.st_nlink);
    return std::unique_ptr<OpenedFile>(std::make_unique<LinuxFile>(std::move(fd), st));
  }

  Status RemoveIfSame(std::string_view name, OpenedFile& f) override {
    // Only a LinuxFile carries the device and inode to compare; any other OpenedFile is refused.
    auto* lf = dynamic_cast<LinuxFile*>(&f);
    if (!lf || !plainName(name)) return Failf("{}: not this folder's file", Quote(name));
    // unlinkat takes a name and not a descriptor, so the name is compared with f immediately
    // before it.
    if (auto st = still(name, *lf); !st) return st;
    if (::unlinkat(fd_.fd, std::string(name).c_str(), 0) != 0) return Fail(sysErr("remove", Quote(name), errno));
    return Ok();
  }

  // name still is f.
  Status still(std::string_view name, const LinuxFile& f) const {
    struct stat st {};
    if (::fstatat(fd_.fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(sysErr("stat", Quote(name), errno));
    }
    if (!f.Is(st)) return Failf("{} was replaced", Quote(name));
    return Ok();
  }

  int fd() const { return fd_.fd; }

 protected:
  Fd fd_;
  std::filesystem::path path_;
};

// Behaves as LinuxFolder for listing, opening and removing, and adds the ways in and out: Take
// moves a download in, Write and Read handle small data files kept beside it.
class LinuxQuarantine final : public LinuxFolder, public QuarantineFolder {
 public:
  using LinuxFolder::LinuxFolder;
  const std::filesystem::path& Path() const override { return LinuxFolder::Path(); }
  Result<std::vector<DownloadEntry>> List() override { return LinuxFolder::List(); }
  Result<std::unique_ptr<OpenedFile>> Open(std::string_view name) override { return LinuxFolder::Open(name); }
  Status RemoveIfSame(std::string_view name, OpenedFile& f) override { return LinuxFolder::RemoveIfSame(name, f); }

  // Checks the name, renames, checks again under the new name, then seals. When the two folders
  // are on different filesystems copyIn does the work instead. renameat replaces whatever "to"
  // already names, so the caller must pick a name it can spare.
  Status Take(OpenedFolder& from_folder, std::string_view name, OpenedFile& f, std::string_view to) override {
    // The source must be a LinuxFolder because the rename needs its descriptor.
    auto* from = dynamic_cast<LinuxFolder*>(&from_folder);
    auto* lf = dynamic_cast<LinuxFile*>(&f);
    if (!from || !lf || !plainName(name) || !plainName(to)) return Failf("{}: not a download", Quote(name));
    if (auto st = from->still(name, *lf); !st) return st;
    const std::string src(name), dst(to);
    if (::renameat(from->fd(), src.c_str(), fd_.fd, dst.c_str()) == 0) {
      // The name was checked a moment before the rename: make sure the
      // rename took that file, and give back anything else.
      if (auto st = still(to, *lf); !st) {
        (void)::renameat(fd_.fd, dst.c_str(), from->fd(), src.c_str());
        return st;
      }
      // The descriptor opened before the move still refers to the same inode, so sealing does not
      // depend on the name.
      return seal(lf->fd(), to);
    }
    // EXDEV means the folders are on different filesystems, which a rename cannot cross. Other
    // errors end the move with the file where it was.
    if (errno != EXDEV) return Fail(sysErr("move", Quote(name), errno));
    return copyIn(*from, name, *lf, to);
  }

  // Writes "a.json" as "a.json.tmp" and renames it over the old file, so a reader finds either the
  // old content or the new, not a part. st holds the first error: later steps are skipped and the
  // temporary file is removed.
  Status Write(std::string_view name, std::string_view data) override {
    if (!plainName(name)) return Failf("{}: not a file name", Quote(name));
    const std::string tmp = std::string(name) + ".tmp";
    (void)::unlinkat(fd_.fd, tmp.c_str(), 0);
    // O_EXCL makes the create fail if something appeared under the name since the unlink.
    Fd out(::openat(fd_.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return Fail(sysErr("create", Quote(tmp), errno));
    Status st = ::fchmod(out.fd, 0600) == 0 ? Ok() : Fail(sysErr("chmod", Quote(tmp), errno));
    if (st) st = writeAll(out.fd, data, tmp);
    // Flushed before the rename, so that after a crash the final name does not stand for data that
    // never reached the disk.
    if (st && ::fsync(out.fd) != 0) st = Fail(sysErr("fsync", Quote(tmp), errno));
    if (st && ::renameat(fd_.fd, tmp.c_str(), fd_.fd, std::string(name).c_str()) != 0) {
      st = Fail(sysErr("rename", Quote(tmp), errno));
    }
    if (!st) (void)::unlinkat(fd_.fd, tmp.c_str(), 0);
    return st;
  }

  // A missing file reads as an empty string, not as an error. The limit is inclusive: with limit
  // 5000 and a file of 5001 bytes, the first 4096 fit, the next 905 do not, and the call fails
  // without returning a part.
  Result<std::string> Read(std::string_view name, std::size_t limit) override {
    auto f = LinuxFolder::Open(name);
    if (!f) return Fail(f.error());
    if (!*f) return std::string();
    std::string out;
    char buf[4096];
    for (;;) {
      // The length gathered so far is also the next offset.
      auto n = (*f)->ReadAt(out.size(), buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (out.size() + *n > limit) return Failf("{} is larger than {} bytes", Quote(name), limit);
      out.append(buf, *n);
    }
    return out;
  }

 private:
  // One write may take only part of the data; what it took is cut off the front and the rest is
  // tried again.
  static Status writeAll(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysErr("write", Quote(what), errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // Read-only and ours: the user who downloaded it can neither open nor
  // change it any more.
  static Status seal(int fd, std::string_view to) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(sysErr("stat", Quote(to), errno));
    // The owner changes before the mode: a user who still owned the file could undo the chmod.
    // Nothing is changed when both ids already match.
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
      return Fail(sysErr("chown", Quote(to), errno));
    }
    if (::fchmod(fd, 0400) != 0) return Fail(sysErr("chmod", Quote(to), errno));
    return Ok();
  }

  // Reads through f's descriptor, so the bytes come from the checked file whatever its name now
  // holds. The copy is sealed under its temporary name and only then renamed, so it does not
  // appear under "to" while still writable. The original is removed last; an earlier failure
  // leaves it in place.
  Status copyIn(LinuxFolder& from, std::string_view name, LinuxFile& f, std::string_view to) {
    const std::string tmp = std::string(to) + ".tmp";
    (void)::unlinkat(fd_.fd, tmp.c_str(), 0);
    Fd out(::openat(fd_.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return Fail(sysErr("create", Quote(tmp), errno));
    Status st = Ok();
    // One MiB, on the heap because it is large for a thread's stack.
    std::vector<char> buf(1 << 20);
    // A failed write turns st false and ends the loop; reading 0 bytes is the normal end.
    for (std::uint64_t off = 0; st;) {
      auto n = f.ReadAt(off, buf);
      if (!n) {
        st = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      st = writeAll(out.fd, std::string_view(buf.data(), *n), tmp);
      off += *n;
    }
    if (st && ::fsync(out.fd) != 0) st = Fail(sysErr("fsync", Quote(tmp), errno));
    if (st) st = seal(out.fd, to);
    if (st && ::renameat(fd_.fd, tmp.c_str(), fd_.fd, std::string(to).c_str()) != 0) {
      st = Fail(sysErr("rename", Quote(tmp), errno));
    }
    if (!st) {
      (void)::unlinkat(fd_.fd, tmp.c_str(), 0);
      return st;
    }
    return from.RemoveIfSame(name, f);
  }
};

}  // namespace

// Paths from passwd are absolute, and joining an absolute path would discard root, hence
// substr(1). With root /r and home /home/u it reads /r/home/u/.config/user-dirs.dirs and yields
// /r/home/u/Downloads by default. Whether the folder exists is left to OpenFolder.
std::vector<DownloadDir> DownloadDirsAt(const std::filesystem::path& root) {
  std::vector<DownloadDir> out;
  for (const auto& u : LoginUsersAt(root)) {
    std::string dir = xdgDownloadDir(readSmall(root / u.home.substr(1) / ".config/user-dirs.dirs"), u.home);
    // A home of "/" is treated as empty: "//Downloads" would still be absolute after losing one
    // slash, and root would be lost.
    if (dir.empty()) dir = (u.home == "/" ? "" : u.home) + "/Downloads";
    out.push_back({root / dir.substr(1), u.uid});
  }
  return out;
}

Result<std::unique_ptr<OpenedFolder>> LinuxDownloads::OpenFolder(const DownloadDir& d) {
  // The one open that follows a link: a user may keep Downloads elsewhere,
  // as long as the folder is theirs.
  Fd fd(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return Fail(sysErr("open", d.path.string(), errno));
  struct stat st {};
  // Asked after the open, so owner and type are those of the folder a link led to.
  if (::fstat(fd.fd, &st) != 0) return Fail(sysErr("stat", d.path.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", d.path.string());
  // A negative owner turns this check off.
  if (d.owner >= 0 && static_cast<std::int64_t>(st.st_uid) != d.owner) {
    return Failf("{} does not belong to its user", d.path.string());
  }
  return std::unique_ptr<OpenedFolder>(std::make_unique<LinuxFolder>(std::move(fd), d.path));
}

Result<std::unique_ptr<QuarantineFolder>> LinuxDownloads::OpenQuarantine(const std::filesystem::path& p) {
  // A folder that already exists is accepted, and the steps below bring its owner and mode into
  // line.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysErr("create", p.string(), errno));
  Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return Fail(sysErr("open", p.string(), errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Fail(sysErr("stat", p.string(), errno));
  if (st.st_uid != ::geteuid() && ::fchown(fd.fd, ::geteuid(), ::getegid()) != 0) {
    return Fail(sysErr("chown", p.string(), errno));
  }
  // The mask covers the set-id and sticky bits too: a folder with mode 02700 is reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.fd, 0700) != 0) return Fail(sysErr("chmod", p.string(), errno));
  return std::unique_ptr<QuarantineFolder>(std::make_unique<LinuxQuarantine>(std::move(fd), p));
}

}  // namespace vigrel::platform::linux_os

#endif  // !_WIN32
