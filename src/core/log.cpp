#include "core/log.h"

#include "core/posix.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/clock.h"
#include "core/timefmt.h"

namespace vigrel::log {
namespace {
struct State {
  std::mutex mu;
  int file_fd = -1;
  std::filesystem::path path;
  bool to_stderr = true;
  Sink sink;
};
State& state() {
  static State s;
  return s;
}
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void Line(std::string_view msg) {
  std::string line = LogPrefix(WallClock::now());
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  std::lock_guard l(s.mu);
  if (s.to_stderr) writeFd(2, line);
  if (s.file_fd >= 0) writeFd(s.file_fd, line);
  if (s.sink) s.sink(line);
}

namespace {
Status openLocked(State& s) {
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
  if (s.path.empty()) return Ok();
  s.file_fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (s.file_fd < 0) return Failf("open {}: {}", s.path.string(), std::strerror(errno));
  return Ok();
}
}  // namespace

Status SetFile(const std::filesystem::path& path) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.path = path;
  return openLocked(s);
}

Status Reopen() {
  auto& s = state();
  std::lock_guard l(s.mu);
  return openLocked(s);
}

bool StderrIsJournal() {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(v, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

void SetStderr(bool on) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.to_stderr = on;
}

void SetSink(Sink sink) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.sink = std::move(sink);
}

}  // namespace vigrel::log
