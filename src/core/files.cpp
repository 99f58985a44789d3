/*
 * Reads and writes files through POSIX descriptors and turns each failed system call into an Error
 * that carries the path and errno. An atomic write goes to a sibling file first and takes the
 * target's name only once the data is complete, so a failure before the rename leaves the old file
 * as it was. Readers hold their descriptor in Fd, which closes it on early returns, while the
 * writers close by hand.
 */
#include "core/files.h"

#include "core/posix.h"

#include <cerrno>
#include <cstring>

namespace vigrel {

std::filesystem::path PathFromText(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

const Error ErrFileNotFound = Error::Sentinel("file does not exist");

namespace {

// Private to this file, so FileErrno is the way for other code to get at the number.
struct FileErrnoDetail {
  int err = 0;
};

// ENOENT rebuilds the error on the sentinel, keeping the text, so Is(err, ErrFileNotFound) holds.
// The detail goes on last because WrapAs replaces the whole error, detail included.
Error sysErr(std::string_view op, const std::filesystem::path& p, int err) {
  Error e = Errorf("{} {}: {}", op, PathText(p), std::strerror(err));
  if (err == ENOENT) e = WrapAs(ErrFileNotFound, e.message());
  return WithDetail(std::move(e), FileErrnoDetail{err});
}

// Closes on every path out of a function.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  const char* ptr = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, ptr, left);
    if (n < 0) {
      // Interrupted before a byte was written, so the same range is tried again. A short write
      // instead moves ptr on and loops for the rest.
      if (errno == EINTR) continue;
      return Fail(sysErr("write", p, errno));
    }
    ptr += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

int FileErrno(const Error& err) {
  const auto* d = As<FileErrnoDetail>(err);
  return d ? d->err : 0;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, WriteOptions opt) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // O_TRUNC clears what an interrupted run may have left under this name. The umask can narrow the
  // mode given here, and a leftover file keeps its old one, hence the fchmod that follows.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, opt.mode);
  if (fd < 0) return Fail(sysErr("open", tmp, errno));
  ::fchmod(fd, opt.mode);
  if (auto st = writeAll(fd, data, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (opt.sync && ::fsync(fd) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysErr("sync", tmp, e));
  }
  ::close(fd);
  // The rename replaces an existing target in one step, so a reader opening path gets either the
  // old content or the new, not a mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(sysErr("rename", path, e));
  }
  if (!opt.sync) return Ok();
  auto dir = path.parent_path();
  // A bare file name such as "a.json" has an empty parent path, which open would reject.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so failing to open or flush the directory is not reported.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Fail(sysErr("open", path, errno));
  struct stat sb {};
  if (::fstat(f.fd, &sb) != 0) return Fail(sysErr("stat", path, errno));
  // Sized by the file, so a large file (the threat bundle) is kept in a
  // buffer of exactly its size; a file that grows meanwhile is read on.
  std::string out;
  std::size_t got = 0;
  // Pipes and files that report size 0 start with an empty buffer and are read wholly through the
  // probe below.
  out.resize(S_ISREG(sb.st_mode) && sb.st_size > 0 ? static_cast<std::size_t>(sb.st_size) : 0);
  while (true) {
    // A full buffer does not prove the end of the file. For a 10-byte file the first read fills
    // all 10, then the probe reads 0 and ends the loop without growing the string.
    if (got == out.size()) {
      char probe[16384];
      ssize_t n = ::read(f.fd, probe, sizeof probe);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(sysErr("read", path, errno));
      if (n == 0) break;
      out.append(probe, static_cast<std::size_t>(n));
      got = out.size();
      continue;
    }
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysErr("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the unused tail if the file shrank after fstat.
  out.resize(got);
  return out;
}

Status AppendLine(const std::filesystem::path& path, std::string_view line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysErr("open", path, errno));
  std::string data(line);
  data += '\n';
  auto st = writeAll(fd, data, path);
  ::close(fd);
  return st;
}

Status EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failf("create {}: {}", PathText(dir), ec.message());
  // Applies to a directory that already existed too; parents created above keep their default
  // permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(sysErr("chmod", dir, errno));
  return Ok();
}

Result<std::vector<std::string>> ReadLines(const std::filesystem::path& path, std::size_t max_line) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return Fail(sysErr("open", path, errno));
  std::vector<std::string> out;
  std::string line;
  auto finish = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(std::move(line));
    // A moved-from string has no specified content, so it is emptied before the next line is
    // gathered.
    line.clear();
  };
  char buf[65536];
  while (true) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysErr("read", path, errno));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      // Without a newline nl is npos and part is the rest of the chunk, carried over in line to
      // the next read. The limit counts a trailing "\r" as well: with max_line 4, "abcd\r" stops
      // the reading, and the lines gathered so far are returned as a success.
      auto part = chunk.substr(0, nl);
      // An over-long line ends the reading before it is held whole.
      if (line.size() + part.size() > max_line) return out;
      line.append(part);
      if (nl == std::string_view::npos) break;
      finish();
      chunk.remove_prefix(nl + 1);
    }
  }
  finish();
  return out;
}

}  // namespace vigrel
