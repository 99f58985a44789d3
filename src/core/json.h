#pragma once
// JSON with the conventions of the product's stored files and wire formats:
// HTML characters escaped as \u003c \u003e \u0026 (and U+2028/U+2029),
// invalid UTF-8 as \ufffd, records in field order (ordered_json), tables
// with sorted keys, two-space indent without a trailing newline.
// Reading: keys match case-insensitively when there is no exact match, the
// last duplicate wins, null leaves a default, integers refuse fractions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/json_fwd.h"

namespace vigrel {

struct JsonWriteOptions {
  bool escape_html = true;
  int indent = 0;  // spaces per level; 0 = compact
};

std::string EncodeJSON(const Json& v, JsonWriteOptions opt = {});
inline std::string EncodeJSONIndent(const Json& v) { return EncodeJSON(v, {true, 2}); }

// Every reader refuses documents nested deeper than this: what arrives from
// the network or sits on disk is never trusted to be shallow, and the tree's
// copies and writers recurse.
inline constexpr int kMaxJSONDepth = 64;

// Parses one whole document (trailing white space only).
Result<Json> ParseJSON(std::string_view text);
// Parses the first value and ignores whatever follows it.
Result<Json> ParseJSONPrefix(std::string_view text);
// For readers that parse with another document type: fails when text opens
// more than kMaxJSONDepth arrays and objects at once (strings skipped).
Status CheckJSONDepth(std::string_view text);

// The member of obj that a record field named key receives: the last member
// whose name equals key, else the last whose name equals it ignoring case.
// nullptr when absent, when obj is not an object, or when the value is null.
const Json* Field(const Json& obj, std::string_view key);

// Typed reads onto defaults: absent or null leaves out unchanged; a value of
// the wrong type is an error naming the key.
Status ReadBool(const Json& obj, std::string_view key, bool& out);
Status ReadString(const Json& obj, std::string_view key, std::string& out);
Status ReadInt(const Json& obj, std::string_view key, std::int64_t& out);
Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
Result<std::int64_t> JsonInt(const Json& v);

// The JSON-lines reader: the objects of a file in file order. Lines that do
// not decode to an object are skipped; a line over max_line bytes ends the
// reading (it is never read whole). A missing or unreadable file reads empty.
std::vector<Json> ReadJSONLines(const std::filesystem::path& path,
                                std::size_t max_line = std::size_t{1} << 20);

// The JSON type of a value as the error texts name it ("object", "array",
// "string", "bool", "null", "number").
std::string_view JsonTypeName(const Json& v);
// "json: cannot unmarshal <type> into field <key> of type <want>".
Error JsonTypeError(const Json& v, std::string_view key, std::string_view want);

}  // namespace vigrel
