/*
 * Sends each log line to standard error, a size-limited file and a sink, whichever are set. One
 * State, created on first use, holds all settings, and its mutex is taken by the public functions
 * that touch it. Opening and rotating the file call each other, and both expect the mutex to be
 * held already.
 */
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
  std::uint64_t file_size = 0;
  std::uint64_t file_limit = kFileLimit;
  bool to_stderr = true;
  Sink sink;
};
State& state() {
  static State s;
  return s;
}
// A write may take only part of the text, so it loops; on an error the rest is dropped, as a
// logger has nowhere to report it.
void writeFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

Status openLocked(State& s);

// The full file becomes the one old copy (replacing the previous one) and
// a fresh file starts, so the log never holds more than about two limits.
void rotateLocked(State& s) {
  auto old = s.path;
  old += ".1";
  if (::rename(s.path.c_str(), old.c_str()) != 0) {
    // Cannot move it: start it over rather than let it grow.
    if (::ftruncate(s.file_fd, 0) == 0) s.file_size = 0;
    return;
  }
  (void)openLocked(s);
}

}  // namespace

void Line(std::string_view msg) {
  std::string line = LogPrefix(WallClock::now());
  line += msg;
  if (line.empty() || line.back() != '\n') line += '\n';
  auto& s = state();
  std::lock_guard l(s.mu);
  if (s.to_stderr) writeFd(2, line);
  if (s.file_fd >= 0) {
    writeFd(s.file_fd, line);
    s.file_size += line.size();
    // Tested after writing, so a line is never split between files and the file may pass the limit
    // by part of one line.
    if (s.file_size >= s.file_limit) rotateLocked(s);
  }
  // Runs with the mutex held, so a sink must not call back into this logger.
  if (s.sink) s.sink(line);
}

namespace {
Status openLocked(State& s) {
  if (s.file_fd >= 0) ::close(s.file_fd);
  s.file_fd = -1;
  if (s.path.empty()) return Ok();
  s.file_fd = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (s.file_fd < 0) return Failf("open {}: {}", s.path.string(), std::strerror(errno));
  struct stat st {};
  s.file_size = ::fstat(s.file_fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // An existing file may already be full. After a successful rename the new file starts at size 0,
  // which ends the mutual calls.
  if (s.file_size >= s.file_limit) rotateLocked(s);
  return Ok();
}
}  // namespace

Status SetFile(const std::filesystem::path& path, std::uint64_t limit) {
  auto& s = state();
  std::lock_guard l(s.mu);
  s.path = path;
  // Zero means the default; as a real limit it would make even an empty file count as full and
  // rotate endlessly.
  s.file_limit = limit == 0 ? kFileLimit : limit;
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
  // The variable is inherited by child processes, so its presence alone is no proof; descriptor 2
  // must be that very stream.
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
