/*
 * Picks the platform label by preprocessor branch, with every unmatched target falling to
 * linux/amd64, and views the linked-in rule bytes without copying, measured by their size symbol.
 */
#include "core/build.h"

#include <cstddef>

extern const unsigned char vigrel_embed_rules_json[];
extern const std::size_t vigrel_embed_rules_json_size;

namespace vigrel {

std::string_view PlatformLabel() {
#if defined(_WIN32)
  return "windows/amd64";
#elif defined(__aarch64__)
  return "linux/arm64";
#elif defined(__arm__)
  return "linux/arm";
#else
  return "linux/amd64";
#endif
}

std::string_view EmbeddedRules() {
  return {reinterpret_cast<const char*>(vigrel_embed_rules_json), vigrel_embed_rules_json_size};
}

}  // namespace vigrel
