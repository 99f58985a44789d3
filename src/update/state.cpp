// The record "update.json" and the order of versions.
#include <limits>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "update/update.h"

namespace vigrel::update {

bool State::Failed(std::string_view version) const {
  for (const auto& f : failed) {
    if (f == version) return true;
  }
  return false;
}

std::string Encode(const State& s) {
  Json j = Json::object();
  j["from"] = s.from;
  j["to"] = s.to;
  j["at"] = s.at;
  j["starts"] = s.starts;
  j["healthy"] = s.healthy;
  if (!s.failed.empty()) j["failed"] = s.failed;
  return EncodeJSONIndent(j);
}

Result<State> Decode(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Failf("json: cannot unmarshal {} into the update record", JsonTypeName(*doc));
  State s;
  // All six reads run, in the order written, before the loop starts; the first error in that order
  // is returned.
  for (auto st : {ReadString(*doc, "from", s.from), ReadString(*doc, "to", s.to), ReadInt(*doc, "at", s.at),
                  ReadInt(*doc, "starts", s.starts), ReadBool(*doc, "healthy", s.healthy),
                  ReadStrings(*doc, "failed", s.failed)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

State Load(const std::filesystem::path& dir) {
  const auto path = dir / kStateFile;
  auto text = ReadFile(path);
  if (!text) {
    // A missing record is the normal state when no update has been saved, so only other read
    // errors are logged.
    if (!Is(text.error(), ErrFileNotFound)) log::Printf("update record: {}", text.error());
    return {};
  }
  auto s = Decode(*text);
  if (!s) {
    // Read as no update pending; saying so is all that can be done.
    log::Printf("update record {}: {}; reading it as empty", PathText(path), s.error());
    return {};
  }
  return std::move(*s);
}

Status Save(const std::filesystem::path& dir, const State& s) {
  return WriteFileAtomic(dir / kStateFile, Encode(s), {.mode = 0600});
}

namespace {

std::int64_t number(std::string_view piece) {
  if (piece.empty()) return 0;
  std::int64_t n = 0;
  for (char c : piece) {
    // One bad character makes the whole piece 0, so "3x" is 0 and not 3.
    if (c < '0' || c > '9') return 0;
    const int d = c - '0';
    // Tested before multiplying, so n cannot overflow: 9223372036854775807 is accepted, while
    // 9223372036854775808 gives 0.
    if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::array<std::int64_t, 3> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Suffixes are dropped before splitting: "v1.4.2-rc1" becomes {1, 4, 2}, the same as "1.4.2", so
  // neither is newer than the other.
  if (auto cut = v.find_first_of("+-"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      out[i] = number(v);
      break;
    }
    auto dot = v.find('.');
    // Without a dot this takes the whole rest, and later parts stay 0: "1.4" gives {1, 4, 0}.
    out[i] = number(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9. Equal versions are
// not newer, which keeps Apply from reinstalling the current one.
bool Newer(std::string_view a, std::string_view b) { return parts(a) > parts(b); }

}  // namespace vigrel::update
