/*
 * Reads, creates, replaces and copies files by path, and finds the login users and their homes
 * from the account files under a given root. New content is flushed to disk, and CopyFile builds
 * it beside its target so that a rename puts it in place whole. LoginUsersAt picks accounts by the
 * uid range in login.defs, and UserHomesAt narrows them to homes that exist and belong to their
 * user. The functions keep no state between calls, so each one looks at the disk afresh.
 */
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/strings.h"
#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

Error sysErr(std::string_view op, const std::filesystem::path& p, int err) {
  return Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

// Closes its descriptor on every return path. It can be neither copied nor moved, so each
// descriptor stays in the scope that opened it.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because a write may be short: if 60 of 100 bytes are taken, the next round offers the
// remaining 40. Empty data succeeds at once.
Status writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("write", p, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// The directory entry of a rename survives a crash only once its folder
// is flushed too.
void syncDir(const std::filesystem::path& p) {
  // A bare file name has no parent, and an empty path cannot be opened, so the current folder is
  // used.
  auto dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already happened, so a failure here is not reported.
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Appends to the whole name and keeps the extension: "a.bin" becomes "a.bin.new". The result is in
// the same folder, which lets a rename move it into place.
std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  auto out = p;
  out += std::string(suffix);
  return out;
}

// The login range of /etc/login.defs ("UID_MIN 1000"); defaults when absent.
void loginRange(const std::filesystem::path& root, unsigned long& lo, unsigned long& hi) {
  // Set first, so they stand when the file is missing or a value cannot be used.
  lo = 1000;
  hi = 60000;
  std::ifstream f(root / "etc/login.defs");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string key, value;
    // Skips comments and lines with fewer than two words. If a key occurs twice, the later line
    // wins.
    if (!(ls >> key >> value) || key.starts_with("#")) continue;
    std::int64_t n = 0;
    // Negative numbers must go before the cast, which would turn them into huge unsigned limits.
    if (!ParseInt(value, n) || n < 0) continue;
    if (key == "UID_MIN") lo = static_cast<unsigned long>(n);
    if (key == "UID_MAX") hi = static_cast<unsigned long>(n);
  }
}

}  // namespace

Result<FileFacts> LinuxFiles::Inspect(const std::filesystem::path& p) {
  struct stat st {};
  FileFacts f;
  // lstat describes a link itself, not its target.
  if (::lstat(p.c_str(), &st) != 0) {
    // Nothing at the path is an answer and not an error. ENOTDIR counts as well: a parent is not a
    // directory, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return f;
    return Fail(sysErr("stat", p, errno));
  }
  f.exists = true;
  f.link = S_ISLNK(st.st_mode);
  f.directory = S_ISDIR(st.st_mode);
  f.links = static_cast<std::uint64_t>(st.st_nlink);
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

Result<std::string> LinuxFiles::ReadBounded(const std::filesystem::path& p, std::size_t limit) {
  // O_NONBLOCK keeps a FIFO from stalling the open; the type check below then refuses it.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    if (errno == ELOOP) return Failf("{} is a link", p.string());
    return Fail(sysErr("open", p, errno));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return Fail(sysErr("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", p.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("read", p, errno));
    }
    if (n == 0) break;
    // Checked before appending. A file of exactly limit bytes passes; a larger one is an error,
    // not a shortened result.
    if (out.size() + static_cast<std::size_t>(n) > limit) return Failf("{} is larger than {} bytes", p.string(), limit);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Fails if anything already has the name, a dangling link included.
Status LinuxFiles::CreateExclusive(const std::filesystem::path& p, std::string_view data, bool executable) {
  const mode_t mode = executable ? 0755 : 0600;
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return Fail(sysErr("create", p, errno));
  // The umask must not widen or narrow what the caller asked for.
  Status st = ::fchmod(fd.fd, mode) == 0 ? Ok() : Fail(sysErr("chmod", p, errno));
  if (st) st = writeAll(fd.fd, data, p);
  if (st && ::fsync(fd.fd) != 0) st = Fail(sysErr("fsync", p, errno));
  // Reached only once O_EXCL has created the file, so a failed create does not delete what was
  // there before.
  if (!st) ::unlink(p.c_str());
  return st;
}

// Both paths must be on one filesystem. Only the folder of "to" is flushed here, so the content of
// "from" must have been flushed by whoever wrote it, as CreateExclusive does.
Status LinuxFiles::Replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(sysErr("rename", from, errno));
  syncDir(to);
  return Ok();
}

// For dst /opt/a the copy is written to /opt/a.new and renamed over /opt/a. If that fails, the old
// file moves to /opt/a.replaced and the rename is tried once more.
Status LinuxFiles::CopyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const auto fresh = withSuffix(dst, ".new");
  const auto aside = withSuffix(dst, ".replaced");
  (void)::unlink(aside.c_str());  // left by an earlier copy
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return Fail(sysErr("open", src, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Fail(sysErr("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Failf("{} is not a regular file", src.string());
  // Only the question whether any execute bit is set carries over: 0700 becomes 0755, and 0644
  // becomes 0600.
  const mode_t mode = (st.st_mode & 0111) ? 0755 : 0600;

  // A stale ".new" (an interrupted copy, or something planted) is replaced,
  // never written through.
  (void)::unlink(fresh.c_str());
  // The lambda gives its many failure exits a single clean-up below and closes the new file before
  // the rename.
  Status result = [&]() -> Status {
    Fd out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) return Fail(sysErr("create", fresh, errno));
    if (::fchmod(out.fd, mode) != 0) return Fail(sysErr("chmod", fresh, errno));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysErr("read", src, errno));
      }
      if (n == 0) break;
      if (auto w = writeAll(out.fd, std::string_view(buf, static_cast<std::size_t>(n)), fresh); !w) return w;
    }
    if (::fsync(out.fd) != 0) return Fail(sysErr("fsync", fresh, errno));
    return Ok();
  }();
  if (!result) {
    (void)::unlink(fresh.c_str());
    return result;
  }
  if (::rename(fresh.c_str(), dst.c_str()) == 0) {
    syncDir(dst);
    return Ok();
  }
  // Kept because the next rename overwrites errno; if moving dst aside fails too, this first
  // reason is reported.
  const int first = errno;
  // Something holds dst in place: move it aside, and back if the copy
  // cannot take its place either.
  if (::rename(dst.c_str(), aside.c_str()) != 0) {
    (void)::unlink(fresh.c_str());
    return Fail(sysErr("rename", fresh, first));
  }
  if (::rename(fresh.c_str(), dst.c_str()) != 0) {
    const int err = errno;
    (void)::rename(aside.c_str(), dst.c_str());
    (void)::unlink(fresh.c_str());
    return Fail(sysErr("rename", fresh, err));
  }
  // The ".replaced" file stays behind until the next copy to dst removes it.
  syncDir(dst);
  return Ok();
}

// Both ends of the range are included: with the defaults, uid 1000 and 60000 count, 0 and 65534 do
// not.
std::vector<LoginUser> LoginUsersAt(const std::filesystem::path& root) {
  unsigned long lo = 0, hi = 0;
  loginRange(root, lo, hi);
  std::vector<LoginUser> out;
  std::ifstream f(root / "etc/passwd");
  std::string line;
  while (std::getline(f, line)) {
    // name:password:uid:gid:gecos:home:shell
    auto fields = Split(line, ":");
    if (fields.size() < 7) continue;
    std::int64_t uid = 0;
    if (!ParseInt(fields[2], uid) || uid < 0 || static_cast<unsigned long>(uid) < lo ||
        static_cast<unsigned long>(uid) > hi) {
      continue;
    }
    std::string home(fields[5]);
    // Users of the list cut the leading slash with substr(1), so every home must start with one.
    if (home.empty() || home.front() != '/') continue;
    out.push_back({uid, std::move(home)});
  }
  return out;
}

std::vector<std::filesystem::path> UserHomesAt(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const auto& u : LoginUsersAt(root)) {
    const auto at = root / u.home.substr(1);
    struct stat st {};
    // The home itself, never where a link there points.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || static_cast<std::int64_t>(st.st_uid) != u.uid) continue;
    // root serves only for the look; the returned home is as passwd has it, without root.
    out.emplace_back(u.home);
  }
  return out;
}

}  // namespace vigrel::platform::linux_os

#endif  // !_WIN32
