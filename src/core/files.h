#pragma once
// The one place files are read and written whole: a temporary sibling, fsync,
// rename, owner-only permissions on writing; the errno kept on reading, so
// "does not exist" is told from damage. JSON-lines appends and reads too.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vigrel {

// Paths and UTF-8 text, the same on every system (a Windows path is UTF-16
// inside, and std::filesystem would read a narrow text in the code page).
std::filesystem::path PathFromText(std::string_view utf8);
std::string PathText(const std::filesystem::path& p);

// The file (or a directory on its path) does not exist. Every file error
// also carries its errno (FileErrno).
extern const Error ErrFileNotFound;
// The errno behind a file error from this header; 0 for any other error.
int FileErrno(const Error& err);

struct WriteOptions {
  mode_t mode = 0600;
  // fsync the data and the directory before and after the rename. Only a
  // file rewritten so often that losing the newest copy to a power cut does
  // no harm (the status) goes without.
  bool sync = true;
};

// Writes data to path via path+".tmp", renamed over the target.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       WriteOptions opt = {});
// The whole file, in a buffer of its size.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Appends one line (a newline is added) to a file created owner-only.
Status AppendLine(const std::filesystem::path& path, std::string_view line);
// Creates dir (and parents) with owner-only access if missing.
Status EnsurePrivateDir(const std::filesystem::path& dir);

// The longest line the line readers accept.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;
// Reads a lines file: strips a trailing "\r", keeps a final line without
// newline, skips empty lines, and stops at a line over max_line bytes without
// reading that line into memory.
Result<std::vector<std::string>> ReadLines(const std::filesystem::path& path,
                                           std::size_t max_line = kMaxLine);

}  // namespace vigrel
