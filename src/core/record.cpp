/*
 * Holds the codecs that field tables call to move one member between a record and its Json object.
 * Writing assigns by key, and reading delegates to the typed readers of core/json.h, adding only
 * optional lists and times. Failures come back as a Status and leave the target as it was.
 */
#include "core/record.h"

#include "core/json.h"
#include "core/timefmt.h"

namespace vigrel::record {

// In ordered_json a new key goes to the end and an existing one keeps its place, so the order of
// Put calls sets the order of members.
void Put(Json& obj, std::string_view key, const std::string& v) { obj[std::string(key)] = v; }
void Put(Json& obj, std::string_view key, bool v) { obj[std::string(key)] = v; }
void Put(Json& obj, std::string_view key, std::int64_t v) { obj[std::string(key)] = v; }
void Put(Json& obj, std::string_view key, const std::vector<std::string>& v) { obj[std::string(key)] = v; }
void Put(Json& obj, std::string_view key, const std::optional<std::vector<std::string>>& v) {
  if (v) {
    obj[std::string(key)] = *v;
  } else {
    obj[std::string(key)] = nullptr;
  }
}
void Put(Json& obj, std::string_view key, WallTime v) { obj[std::string(key)] = FormatRFC3339(v); }

Status Get(const Json& obj, std::string_view key, std::string& v) { return ReadString(obj, key, v); }
Status Get(const Json& obj, std::string_view key, bool& v) { return ReadBool(obj, key, v); }
Status Get(const Json& obj, std::string_view key, std::int64_t& v) { return ReadInt(obj, key, v); }
Status Get(const Json& obj, std::string_view key, std::vector<std::string>& v) {
  return ReadStrings(obj, key, v);
}
Status Get(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& v) {
  // Qualified because record has its own Field template. Without this test an absent or null
  // member would turn v into an empty list, which differs from no list.
  if (!vigrel::Field(obj, key)) return Ok();
  std::vector<std::string> list;
  if (auto st = ReadStrings(obj, key, list); !st) return st;
  v = std::move(list);
  return Ok();
}
Status Get(const Json& obj, std::string_view key, WallTime& v) {
  std::string text;
  if (auto st = ReadString(obj, key, text); !st) return st;
  // Absent, null and "" all end here, with v unchanged.
  if (text.empty()) return Ok();
  auto t = ParseRFC3339(text);
  if (!t) return Fail(Wrap(t.error(), fmt::format("field {}", key)));
  v = *t;
  return Ok();
}

void MakeObject(Json& obj) { obj = Json::object(); }
bool IsObject(const Json& j) { return j.is_object(); }
Error NotAnObject(const Json& j, std::string_view what) {
  return Errorf("json: cannot unmarshal {} into {}", JsonTypeName(j), what);
}

}  // namespace vigrel::record
