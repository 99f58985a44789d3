/*
 * Reads a JSON-lines file by parsing each line by itself, so a malformed line does not affect the
 * others.
 */
#include "core/files.h"
#include "core/json.h"

namespace vigrel {

static_assert(kMaxLine == std::size_t{1} << 20, "json.h repeats the default");

std::vector<Json> ReadJSONLines(const std::filesystem::path& path, std::size_t max_line) {
  std::vector<Json> out;
  auto lines = ReadLines(path, max_line);
  if (!lines) return out;
  out.reserve(lines->size());
  for (const auto& line : *lines) {
    auto j = ParseJSON(line);
    // Valid JSON that is not an object, such as 42 or [1], is dropped as well.
    if (j && j->is_object()) out.push_back(std::move(*j));
  }
  return out;
}

}  // namespace vigrel
