#pragma once
// Whole-file writes go through one helper: a temporary sibling, fsync,
// rename, owner-only permissions. JSON-lines appends go through another.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vigrel {

// Writes data to path via path+".tmp" (fsync, rename over the target, fsync
// of the directory). The file gets mode (owner-only by default).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = 0600);
Result<std::string> ReadFile(const std::filesystem::path& path);
// Appends one line (a newline is added) to a file created owner-only.
Status AppendLine(const std::filesystem::path& path, std::string_view line);
// Creates dir (and parents) with owner-only access if missing.
Status EnsurePrivateDir(const std::filesystem::path& dir);
// Reads a JSON-lines file: strips a trailing "\r", keeps a final line
// without newline, skips empty lines and stops at a line over max_line bytes.
Result<std::vector<std::string>> ReadLines(const std::filesystem::path& path,
                                           std::size_t max_line = 1 << 20);

}  // namespace vigrel
