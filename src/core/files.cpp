#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vigrel {
namespace {

Error sysErr(std::string_view op, const std::filesystem::path& p, int err) {
  return Errorf("{} {}: {}", op, p.string(), std::strerror(err));
}

Status writeAll(int fd, std::string_view data, const std::filesystem::path& p) {
  const char* ptr = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, ptr, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysErr("write", p, errno));
    }
    ptr += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(sysErr("open", tmp, errno));
  ::fchmod(fd, mode);
  if (auto st = writeAll(fd, data, tmp); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(sysErr("sync", tmp, e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(sysErr("rename", path, e));
  }
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(sysErr("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
  if (ec) return Failf("create {}: {}", dir.string(), ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return Fail(sysErr("chmod", dir, errno));
  return Ok();
}

Result<std::vector<std::string>> ReadLines(const std::filesystem::path& path, std::size_t max_line) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(sysErr("open", path, errno ? errno : ENOENT));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > max_line) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    out.push_back(std::move(line));
    line.clear();
  }
  return out;
}

}  // namespace vigrel
