#include "core/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "core/clock.h"
#include "core/timefmt.h"

namespace vigrel::log {
namespace {
struct State {
  std::mutex mu;
  int file_fd = -1;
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

void SetFile(const std::filesystem::path& path) {
  auto& s = state();
  std::lock_guard l(s.mu);
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
  if (!path.empty()) {
    s.file_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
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
