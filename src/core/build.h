#pragma once
// Constants fixed when the program is built.
#include <string_view>

#include "build_info.h"

namespace vigrel {

// The program's version: a release number, "+", a short source revision
// (defined in the generated version.cpp, so a new commit recompiles one file).
extern const std::string_view Version;
// The product site's host as people type it (no scheme).
inline constexpr std::string_view SiteHost = VIGREL_BUILD_SITE_HOST;
// "os/arch" of this build, shown by `version`.
std::string_view PlatformLabel();

// The rule list exactly as compiled in.
std::string_view EmbeddedRules();
// PEM of the public signing key "k1" compiled in. Defined by the key object
// the program is linked with (the release key, or the test key in tests and
// test builds).
std::string_view EmbeddedSigningKeyK1();
// Whether that key is the test key, whose private half is public.
bool BuiltWithTestSigningKey();
// The line a test build logs at start.
inline constexpr std::string_view kTestKeyNotice = "built with the test signing key";

}  // namespace vigrel
