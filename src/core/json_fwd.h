#pragma once
// The JSON type for headers: declarations only, so a header that passes
// Json around does not pull the whole library into every file that
// includes it. Files that build or read Json include core/json.h.
#include <nlohmann/json_fwd.hpp>

namespace vigrel {

using Json = nlohmann::ordered_json;

}  // namespace vigrel
