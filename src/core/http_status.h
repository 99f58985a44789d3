#pragma once
#include <string_view>

namespace vigrel {

// The reason phrase of an HTTP status code ("Not Found"), empty if unknown.
std::string_view StatusText(int code);

}  // namespace vigrel
