/*
 * Fixes the directory for configuration and state on Linux.
 */
#include "platform/paths.h"

namespace vigrel::platform {

std::filesystem::path ConfigDir() { return "/var/lib/lumivale-vigrel"; }

}  // namespace vigrel::platform
