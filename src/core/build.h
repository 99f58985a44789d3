#pragma once
// Constants fixed when the program is built.
#include <string_view>

#include "build_info.h"

namespace vigrel {

// The program's version: a release number, "+", a short source revision.
inline constexpr std::string_view Version = VIGREL_BUILD_VERSION;
// The product site's host as people type it (no scheme).
inline constexpr std::string_view SiteHost = VIGREL_BUILD_SITE_HOST;
// "os/arch" of this build, shown by `version`.
std::string_view PlatformLabel();

// The rule list exactly as compiled in.
std::string_view EmbeddedRules();
// PEM of the public signing key "k1" compiled in (empty if none).
std::string_view EmbeddedSigningKeyK1();

}  // namespace vigrel
