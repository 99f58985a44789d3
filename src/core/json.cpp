/*
 * Converts between Json values and text, and reads typed members out of parsed objects. Writing is
 * one recursive walk that appends to a single output string. Reading runs nlohmann's event parser,
 * whose events DomBuilder turns into a tree held in the caller's Json; the whole-document and
 * prefix entry points differ only in a strict flag. The typed readers look their member up through
 * Field and assign to the caller's variable only after the value has passed its type check.
 */
#include "core/json.h"

#include <unordered_map>

#include "core/strings.h"

namespace vigrel {
namespace {

// ASCII is handled a byte at a time and everything else a whole sequence at a time; the loop
// advances by len, so each path must have it set to the bytes consumed.
void writeString(std::string& out, std::string_view s, bool html) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      if (c >= 0x20 && c != '"' && c != '\\' && (!html || (c != '<' && c != '>' && c != '&'))) {
        out += static_cast<char>(c);
        continue;
      }
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      continue;
    }
    char32_t r = DecodeRune(s, i, len);
    // A real U+FFFD in the text takes three bytes and is copied through; a replacement of length 1
    // marks a byte that did not decode.
    if (r == kReplacementChar && len == 1) {
      out += "\\ufffd";
      continue;
    }
    // JavaScript treats these two as line terminators, so they are escaped whatever html says.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      continue;
    }
    out.append(s.substr(i, len));
  }
  out += '"';
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// depth is the level of v itself: children go one level deeper and the closing bracket returns to
// depth. With indent 2 at depth 0, the array [1] becomes an opening bracket, a line holding two
// spaces and 1, and a closing bracket at the margin.
void encode(std::string& out, const Json& v, const JsonWriteOptions& opt, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    // dump writes NaN and the infinities as null, since JSON has no text for them.
    case Json::value_t::number_float: out += v.dump(); return;
    case Json::value_t::string: writeString(out, v.get_ref<const std::string&>(), opt.escape_html); return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (opt.indent) newline(out, opt.indent, depth + 1);
        encode(out, e, opt, depth + 1);
      }
      if (opt.indent) newline(out, opt.indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (opt.indent) newline(out, opt.indent, depth + 1);
        writeString(out, it.key(), opt.escape_html);
        out += opt.indent ? ": " : ":";
        encode(out, it.value(), opt, depth + 1);
      }
      if (opt.indent) newline(out, opt.indent, depth);
      out += '}';
      return;
    }
    // Neither kind has a JSON text form; null keeps the surrounding document valid.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

std::string tooDeep() { return fmt::format("JSON nested deeper than {} levels", kMaxJSONDepth); }

Error parseError(const std::exception& e) {
  std::string m = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the rest.
  auto p = m.find("] ");
  if (p != std::string::npos) m = m.substr(p + 2);
  return Error(m);
}

}  // namespace

std::string EncodeJSON(const Json& v, JsonWriteOptions opt) {
  std::string out;
  encode(out, v, opt, 0);
  return out;
}

namespace {

// Builds the document like nlohmann's own DOM parser, but keeps an index of
// each open object's keys: ordered objects look keys up linearly, which made
// reading an object of n members cost n^2. The last duplicate still wins and
// keeps the first one's position.
class DomBuilder {
 public:
  explicit DomBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  // The parser hands over its own token buffer and allows it to be moved from, which saves a copy
  // of each string.
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    Json* obj = place(Json::object());
    // The pointer stays valid while the object is open: only the innermost container grows, so the
    // vector that holds this object cannot reallocate until it is closed.
    stack_.push_back(obj);
    index_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    auto& obj = stack_.back()->get_ref<Json::object_t&>();
    auto& idx = index_.back();
    auto it = idx.find(k);
    if (it != idx.end()) {
      // The index holds positions, not pointers, because appending members can move them all. For
      // {"a":1,"b":2,"a":3} the second a finds position 0, and the result is a:3, b:2.
      pending_ = &(obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second;
    } else {
      // This must come before the next line, which moves k away and makes size() one too large for
      // the new member's position.
      idx.emplace(k, obj.size());
      // The null only holds the place until the value's own event arrives and overwrites it
      // through pending_.
      obj.emplace_back(std::move(k), nullptr);
      pending_ = &obj.back().second;
    }
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    index_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    stack_.push_back(place(Json::array()));
    // Arrays have no keys, but the empty map keeps index_ level with stack_, so that back() and
    // the pops match.
    index_.emplace_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    index_.pop_back();
    return true;
  }
  // Syntax errors arrive as this event; returning false ends the parse, and parseWith fetches the
  // text through error().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Called before the new container is placed, so with a limit of 64 the 64th open level passes
  // (63 on the stack) and the 65th is refused.
  bool enter() {
    if (stack_.size() < static_cast<std::size_t>(kMaxJSONDepth)) return true;
    error_ = tooDeep();
    return false;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Puts v where the document stands: the root when nothing is open, the end of an open array, or
  // the slot the last key chose. Returns its final address, which the start events push on the
  // stack.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = top->get_ref<Json::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  Json& root_;
  std::vector<Json*> stack_;
  // One map per open container, from key to its position in the object.
  std::vector<std::unordered_map<std::string, std::size_t>> index_;
  // Set by key() and used by the value that follows it; it is meaningful only while an object is
  // on top of the stack.
  Json* pending_ = nullptr;
  std::string error_;
};

Result<Json> parseWith(std::string_view text, bool strict) {
  Json out;
  DomBuilder sax(out);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return Fail(parseError(e));
  }
  // The message is either nlohmann's, which has a bracketed prefix to cut, or the depth message,
  // which has none and passes whole.
  if (!ok) {
    std::string m = sax.error().empty() ? std::string("invalid JSON") : sax.error();
    auto p = m.find("] ");
    if (p != std::string::npos) m = m.substr(p + 2);
    return Fail(Error(m));
  }
  return out;
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) { return parseWith(text, true); }

// Counts brackets without checking the grammar or that the kinds match, so success says nothing
// about the text being valid JSON.
Status CheckJSONDepth(std::string_view text) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skips the escaped character, so that the quote in \" does not end the string. An
        // unclosed string simply runs to the end of the text.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return Fail(Error(tooDeep()));
    } else if (c == ']' || c == '}') {
      // Stray closers are ignored; a negative count would let later nesting go past the limit.
      if (depth > 0) --depth;
    }
  }
  return Ok();
}

Result<Json> ParseJSONPrefix(std::string_view text) { return parseWith(text, false); }

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  // The loop has no early exit, because a later match must replace an earlier one.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      exact = &it.value();
    } else if (EqualFold(it.key(), key)) {
      folded = &it.value();
    }
  }
  // The exact match is chosen before the null test, so {"host":null,"HOST":"x"} read as host gives
  // nullptr and not "x".
  const Json* v = exact ? exact : folded;
  if (v && v->is_null()) return nullptr;
  return v;
}

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

Error JsonTypeError(const Json& v, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", JsonTypeName(v), key, want);
}

Result<std::int64_t> JsonInt(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Failf("json: number {} overflows int64", u);
    return static_cast<std::int64_t>(u);
  }
  // Whole values are refused as well when written as floats: 2.0 and 1e3 both fail.
  if (v.is_number_float()) return Failf("json: cannot unmarshal number {} into int64", v.dump());
  return Failf("json: cannot unmarshal {} into int64", v.type_name());
}

Status ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Failf("json: cannot unmarshal {} into field {} of type bool", v->type_name(), key);
  out = v->get<bool>();
  return Ok();
}

Status ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Failf("json: cannot unmarshal {} into field {} of type string", v->type_name(), key);
  out = v->get<std::string>();
  return Ok();
}

Status ReadInt(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  auto r = JsonInt(*v);
  if (!r) return Fail(Wrap(r.error(), fmt::format("field {}", key)));
  out = *r;
  return Ok();
}

Status ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return Failf("json: cannot unmarshal {} into field {} of type []string", v->type_name(), key);
  // Collected apart from out, so that a bad element halfway leaves the caller's list untouched.
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
    // A null element keeps its place as an empty string: ["a",null] reads as "a" and "".
    if (e.is_null()) {
      tmp.emplace_back();
      continue;
    }
    if (!e.is_string()) return Failf("json: cannot unmarshal {} into field {} of type string", e.type_name(), key);
    tmp.push_back(e.get<std::string>());
  }
  out = std::move(tmp);
  return Ok();
}

}  // namespace vigrel
