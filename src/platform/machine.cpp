#include <filesystem>

#include "platform/platform.h"

namespace vigrel::platform {

Result<std::filesystem::path> Machine::ExecutablePath() {
#if defined(_WIN32)
  return Failf("the running program's path: not known to this machine's seam");
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("find this program: {}", ec.message());
  return p;
#endif
}

bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace vigrel::platform
