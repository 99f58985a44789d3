/*
 * Works on JSON as text, so that a value keeps its own spelling and member order instead of
 * passing through a parsed tree. One function cuts a member's bytes out of a top-level object, one
 * strips the white space from such bytes, and one writes them back indented inside a larger
 * document. All rely on the same small scanners, which follow quotes and brackets but check no
 * grammar, so validity has to be established separately. Nothing is kept between calls.
 */
#include "config/rawjson.h"

#include <algorithm>
#include <vector>

#include "core/json.h"
#include "core/strings.h"

namespace vigrel::config::detail {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string. An
  // unterminated string ends at s.size(), never beyond.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

std::size_t skipValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one counter: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
    // Strings are jumped over whole, so a bracket inside one does not count.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view doc, std::string_view key) {
  std::size_t i = skipSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  // A repeated name keeps the place of its first occurrence and the value of
  // its last, as the parsed tree does; the choice below then matches Field().
  struct Member {
    std::string name;
    // Points into doc, as does the returned view, so doc's storage must outlive the result.
    std::string_view value;
  };
  std::vector<Member> members;
  i = skipSpace(doc, i + 1);
  while (i < doc.size() && doc[i] == '"') {
    std::size_t kend = skipString(doc, i);
    auto name = ParseJSON(doc.substr(i, kend - i));
    i = skipSpace(doc, kend);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    i = skipSpace(doc, i + 1);
    std::size_t vend = skipValue(doc, i);
    if (name && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      std::string_view value = doc.substr(i, vend - i);
      auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == n; });
      if (it == members.end()) {
        members.push_back({n, value});
      } else {
        it->value = value;
      }
    }
    i = skipSpace(doc, vend);
    if (i < doc.size() && doc[i] == ',') i = skipSpace(doc, i + 1);
  }
  std::optional<std::string_view> exact, folded;
  for (const auto& m : members) {
    if (m.name == key) {
      exact = m.value;
    } else if (EqualFold(m.name, key)) {
      folded = m.value;
    }
  }
  // An exact name wins wherever it stands; otherwise the last of the differently cased names does.
  // An exact member holding null yields none and does not fall back to a folded one.
  auto found = exact ? exact : folded;
  if (found && *found == "null") return std::nullopt;
  return found;
}

std::string CompactJSON(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      std::size_t end = skipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!isSpace(raw[i])) out += raw[i];
      ++i;
    }
  }
  return out;
}

// depth is the level of the line raw starts on. The first character gets no indent, as the caller
// has already begun that line. At depth 1, {"a":1} puts "a": 1 after four spaces and the closing
// brace after two.
void AppendIndented(std::string& out, std::string_view raw, int depth) {
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  };
  for (std::size_t i = 0; i < raw.size();) {
    char c = raw[i];
    if (isSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      std::size_t end = skipString(raw, i);
      for (std::size_t j = i; j < end; ++j) {
        char d = raw[j];
        if (d == '<') {
          out += "\\u003c";
        } else if (d == '>') {
          out += "\\u003e";
        } else if (d == '&') {
          out += "\\u0026";
        } else if (d == '\xE2' && j + 2 < end && raw[j + 1] == '\x80' &&
                   (raw[j + 2] == '\xA8' || raw[j + 2] == '\xA9')) {
          out += raw[j + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          j += 2;
        } else {
          out += d;
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      // An empty container stays on one line, even if white space stood between its brackets.
      std::size_t next = skipSpace(raw, i + 1);
      if (next < raw.size() && raw[next] == (c == '{' ? '}' : ']')) {
        out += c;
        out += raw[next];
        i = next + 1;
        continue;
      }
      out += c;
      ++depth;
      newline();
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      // Lowered before the line break, so the closing bracket lines up with the line that opened
      // it.
      --depth;
      newline();
      out += c;
      ++i;
      continue;
    }
    if (c == ',') {
      out += ',';
      newline();
      ++i;
      continue;
    }
    if (c == ':') {
      out += ": ";
      ++i;
      continue;
    }
    // Numbers and literals are copied character by character, so 1.0 stays 1.0.
    out += c;
    ++i;
  }
}

}  // namespace vigrel::config::detail
