/*
 * Gives the SystemDNS and Machine interfaces their default answers.
 */
#include <filesystem>

#include "platform/paths.h"
#include "platform/platform.h"

namespace vigrel::platform {

std::vector<std::string> SystemDNS::RouterListen() { return {"0.0.0.0:53", "[::]:53"}; }

Result<std::filesystem::path> Machine::ExecutablePath() { return RunningExecutable(); }

bool Machine::SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // An error goes to ec and counts as not the same file, rather than throwing.
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace vigrel::platform
