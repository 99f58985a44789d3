#include <filesystem>

#include "platform/paths.h"
#include "platform/platform.h"

namespace vigrel::platform {

Result<std::filesystem::path> Machine::ExecutablePath() { return RunningExecutable(); }

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace vigrel::platform
