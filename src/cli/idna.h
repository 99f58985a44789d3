#pragma once
// Host names as DNS sees them: a Unicode name becomes its A-label form the
// way browsers map it (UTS #46, non-transitional), so that a look-alike
// written in another script is classified like the name it resolves as.
#include <string>
#include <string_view>

#include "core/error.h"

namespace vigrel::cli {

// host unchanged when it is ASCII; otherwise its A-label form, or an error
// naming why it cannot be one. A ":port" suffix is kept as it is.
Result<std::string> ToASCIIHost(std::string_view host);

// The system's mapping of one name (no port): libidn2 on Linux, the
// system's IDN conversion on Windows (linux/, win32/).
Result<std::string> SystemToASCII(const std::string& name);

}  // namespace vigrel::cli
