#pragma once
// Where the program keeps its files on this machine. The Windows build takes
// the folders from the system's known-folder and system-directory calls, never
// from environment variables, so a changed environment cannot point the
// removal checks somewhere else.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vigrel::platform {

// The configuration directory (config.json, status.json, logs ...).
std::filesystem::path ConfigDir();
// The installed agent executable; the watchdog and the tray program live in
// the same folder, which uninstalling deletes with everything in it.
std::filesystem::path InstallPath();
std::filesystem::path WatchdogPath();
std::filesystem::path TrayPath();
// The system's hosts file.
std::filesystem::path HostsPath();

// The running program's own file.
Result<std::filesystem::path> RunningExecutable();

// Paths cross the platform seam as UTF-8 text.
std::filesystem::path PathFromUtf8(std::string_view s);
std::string Utf8FromPath(const std::filesystem::path& p);

}  // namespace vigrel::platform
