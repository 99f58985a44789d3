#include "core/json.h"

#include "core/strings.h"

namespace vigrel {
namespace {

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
    if (r == kReplacementChar && len == 1) {
      out += "\\ufffd";
      continue;
    }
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

void encode(std::string& out, const Json& v, const JsonWriteOptions& opt, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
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
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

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

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(parseError(e));
  }
}

Result<Json> ParseJSONPrefix(std::string_view text) {
  try {
    Json out;
    nlohmann::detail::json_sax_dom_parser<Json> sax(out, true);
    bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                              /*strict=*/false);
    if (!ok) return Failf("invalid JSON");
    return out;
  } catch (const std::exception& e) {
    return Fail(parseError(e));
  }
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) {
      exact = &it.value();
    } else if (EqualFold(it.key(), key)) {
      folded = &it.value();
    }
  }
  const Json* v = exact ? exact : folded;
  if (v && v->is_null()) return nullptr;
  return v;
}

Result<std::int64_t> JsonInt(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return Failf("json: number {} overflows int64", u);
    return static_cast<std::int64_t>(u);
  }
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
  std::vector<std::string> tmp;
  for (const auto& e : *v) {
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
