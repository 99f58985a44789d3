// The executable's files on this machine.
#include "core/posix.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/files.h"
#include "update/update.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;

Error sysErr(std::string_view op, const fs::path& p, int err) {
  Error e = Errorf("{} {}: {}", op, PathText(p), std::strerror(err));
  return err == ENOENT ? WrapAs(ErrFileNotFound, e.message()) : e;
}

// A rename is durable only once its folder is flushed too.
void syncDir(const fs::path& p) {
#if !defined(_WIN32)
  auto dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
#else
  (void)p;  // MoveFileEx is written through on Windows
#endif
}

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, fs::path p) : fd_(fd), path_(std::move(p)) {}
  ~FdWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      auto n = ::write(fd_, data.data(), static_cast<unsigned>(data.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysErr("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  Status Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(sysErr("sync", path_, e));
    }
    if (::close(fd) != 0) return Fail(sysErr("close", path_, errno));
    return Ok();
  }

 private:
  int fd_;
  fs::path path_;
};

class System final : public FileSystem {
 public:
  Result<bool> Exists(const fs::path& p) override {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Failf("stat {}: {}", PathText(p), ec.message());
    }
    return fs::exists(st);
  }
  Status Remove(const fs::path& p) override {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(sysErr("remove", p, errno));
    return Ok();
  }
  Status Rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(sysErr("rename", from, errno));
    syncDir(to);
    return Ok();
  }
  Result<std::unique_ptr<Writer>> Create(const fs::path& p) override {
    // Whatever is there (a stale download, a planted link) goes first, so
    // the new file is ours alone.
    if (auto st = Remove(p); !st) return Fail(st.error());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return Fail(sysErr("create", p, errno));
    // The umask must not take away what the service manager needs to run it.
    (void)::fchmod(fd, 0755);
    return std::unique_ptr<Writer>(std::make_unique<FdWriter>(fd, p));
  }
};

}  // namespace

FileSystem& SystemFiles() {
  static System s;
  return s;
}

fs::path Sibling(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  p += std::string(suffix);
  return p;
}

}  // namespace vigrel::update
