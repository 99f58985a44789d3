#pragma once
// The process-wide logger: every line begins "2006/01/02 15:04:05 " in local
// time. There are no levels. Output goes to standard error by default; the
// agent adds its log file; tests capture lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"

namespace vigrel::log {

// Writes one line (a newline is added when missing).
void Line(std::string_view msg);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Line(fmt::format(f, std::forward<Args>(args)...));
}

// Also append every line to this file (owner-only). Empty path stops it.
// The error says why the file cannot be opened (lines then go to standard
// error only). Once the file reaches limit bytes it becomes path + ".1"
// (replacing the older copy) and a new file starts.
inline constexpr std::uint64_t kFileLimit = std::uint64_t{1} << 20;
Status SetFile(const std::filesystem::path& path, std::uint64_t limit = kFileLimit);
// Opens the file again under its name, after log rotation moved it.
Status Reopen();
// Whether standard error is the system journal's stream (systemd sets
// JOURNAL_STREAM to its device and inode): the journal then keeps every
// line, and a log file would only hold a second copy.
bool StderrIsJournal();
// Turns standard error output on or off.
void SetStderr(bool on);
// Test hook: receives every formatted line (with prefix and newline).
using Sink = std::function<void(std::string_view)>;
void SetSink(Sink sink);

}  // namespace vigrel::log
