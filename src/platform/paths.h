#pragma once
// Where the program keeps its files.
#include <filesystem>

namespace vigrel::platform {

// The configuration directory (config.json, status.json, logs ...).
std::filesystem::path ConfigDir();

}  // namespace vigrel::platform
