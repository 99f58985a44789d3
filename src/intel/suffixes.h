#pragma once
// The allocation-free form of Suffixes for the query path.
#include <array>
#include <cstddef>
#include <string_view>

namespace vigrel::intel {

inline constexpr std::size_t kMaxSuffixes = 6;

// Fills out with views into name (already normalised); returns how many.
std::size_t SuffixViews(std::string_view name, std::array<std::string_view, kMaxSuffixes>& out);

}  // namespace vigrel::intel
