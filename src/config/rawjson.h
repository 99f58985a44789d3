#pragma once
// Raw JSON text kept as written (config.json's previous-DNS record): finding
// a member's bytes in a document, and writing such bytes back in the file's
// layout. Every function expects text that is already known to be valid.
#include <optional>
#include <string>
#include <string_view>

namespace vigrel::config::detail {

// The bytes of the value of the top-level member called key of a JSON
// object: the last member with exactly that name, else the last whose name
// matches ignoring case (the rule every other field is read by). None when
// absent, null, or when doc is not an object.
std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key);

// The text without insignificant white space.
std::string CompactJSON(std::string_view raw);

// Appends raw as the value of a member at nesting depth of a document
// indented by two spaces, with "<", ">", "&", U+2028 and U+2029 escaped as
// the rest of the file is.
void AppendIndented(std::string& out, std::string_view raw, int depth);

}  // namespace vigrel::config::detail
