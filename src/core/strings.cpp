/*
 * Text helpers built around one UTF-8 decoder. DecodeRune returns a character and the bytes it
 * took, and the loops that count, validate, map case, trim, split and quote advance by that
 * length, so malformed input moves them on one byte at a time. Case mapping and printability are
 * settled here for ASCII and handed to the sys functions beyond it. TrimSpace, Fields and Split
 * return views into the caller's text, which must outlive them. The hex, base64 and integer
 * functions work on plain bytes, and their readers report bad input by returning false.
 */
#include "core/strings.h"

#include <limits>

#include <fmt/format.h>

#include "core/rune_case.h"

namespace vigrel {
namespace {

// Code points IsPrintRune refuses before it asks sys::GraphicRune, such as the soft hyphen,
// zero-width and direction marks, surrogates and private use.
bool isFormatOrHidden(char32_t r) {
  return r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
         r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r >= 0xD800 && r <= 0xDFFF) || (r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 ||
         (r >= 0xE0000 && r <= 0xE007F);
}

}  // namespace

// pos must not exceed s.size(), or the unsigned subtraction below wraps. len starts at 1, so each
// failing return consumes one byte and a caller's loop still moves on. At the end of the text len
// is 1 as well although nothing is left, which is why callers test the position first. A U+FFFD
// really present in the text comes back with len 3, and that tells it from an invalid byte.
char32_t DecodeRune(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t n = s.size() - pos;
  len = 1;
  if (n == 0) return kReplacementChar;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return c0;
  // The bound is tested before the byte is read, so a sequence cut off by the end of the view is
  // refused without reading past it.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. For example
  // C3 A9 gives (3 << 6) | 0x29 = U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kReplacementChar;
    len = 2;
    return static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F));
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kReplacementChar;
    // After E0, a second byte below A0 would spell a value under 0x800, which has a shorter form.
    if (c0 == 0xE0 && p[1] < 0xA0) return kReplacementChar;
    if (c0 == 0xED && p[1] > 0x9F) return kReplacementChar;  // surrogates
    len = 3;
    return static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kReplacementChar;
    // The same rule for four bytes: below 90 the value would fit in three. After F4, a second byte
    // above 8F would pass U+10FFFF.
    if (c0 == 0xF0 && p[1] < 0x90) return kReplacementChar;
    if (c0 == 0xF4 && p[1] > 0x8F) return kReplacementChar;
    len = 4;
    return static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                 ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
  }
  return kReplacementChar;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the output valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    DecodeRune(s, i, len);
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    // Both tests are needed: an encoded U+FFFD in the text has len 3 and is valid.
    if (DecodeRune(s, i, len) == kReplacementChar && len == 1) return false;
  }
  return true;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return sys::LowerRune(r);
}

char32_t ToUpperRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  return sys::UpperRune(r);
}

namespace {
// The result can differ in length from s, so the reserve is only an estimate: an invalid byte
// reaches f as U+FFFD, which takes three bytes to write, while the three-byte U+212A lower-cases
// to a single "k".
template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      // Both mappers passed in keep ASCII within ASCII, so the cast loses nothing.
      out += static_cast<char>(f(c));
      continue;
    }
    AppendRune(out, f(DecodeRune(s, i, len)));
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) { return mapRunes(s, ToLowerRune); }
std::string ToUpper(std::string_view s) { return mapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t la, lb;
    char32_t ra = DecodeRune(a, i, la), rb = DecodeRune(b, j, lb);
    i += la;
    j += lb;
    if (ra == rb) continue;
    // Both directions are tried because some pairs meet in only one: U+017F is its own lower case
    // but shares the upper case "S" with "s".
    if (ToLowerRune(ra) == ToLowerRune(rb) || ToUpperRune(ra) == ToUpperRune(rb)) continue;
    return false;
  }
  // The loop stops when either text runs out; they are equal only if both did. Byte lengths may
  // differ, so sizes cannot be compared up front.
  return i == a.size() && j == b.size();
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The lower bound drops the C1 controls and the no-break space. Of the white space only U+0020
  // counts as printing, through the ASCII line above.
  if (r < 0xA1 || r > 0x10FFFF || IsSpaceRune(r) || isFormatOrHidden(r)) return false;
  if (r == kReplacementChar) return true;
  return sys::GraphicRune(r);
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (!IsSpaceRune(r)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the previous character.
    std::size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    std::size_t len;
    char32_t r = DecodeRune(s, p, len);
    // The step back may stop at a character that does not reach end. In "a" followed by byte 80 it
    // lands on "a", which ends one byte short, so the last byte is judged alone, reads as U+FFFD
    // and ends the trimming.
    if (p + len != end) {
      p = end - 1;
      r = DecodeRune(s, p, len);
    }
    if (!IsSpaceRune(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

// start is npos while between fields, so a run of spaces yields no empty fields, and blank text
// yields an empty list.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len;
    char32_t r = DecodeRune(s, i, len);
    if (IsSpaceRune(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A field that runs to the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// An empty sep gives one piece per character, and none for empty text. Otherwise there is at least
// one piece, and neighbouring separators give empty ones: "a,,b" split at "," is "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  if (sep.empty()) {
    for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
      DecodeRune(s, i, len);
      out.push_back(s.substr(i, len));
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    // Matches do not overlap: "aaa" split at "aa" gives "" and "a".
    start = p + sep.size();
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = DecodeRune(s, i, len);
    // A stray byte is written with its own value, FF as \xff, instead of the U+FFFD it decoded to.
    // A real U+FFFD has len 3 and is copied as it is.
    if (r == kReplacementChar && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r) || r == ' ') {
      out.append(s.substr(i, len));
    } else if (r < ' ' || r == 0x7F) {
      // Control characters without a short escape, and DEL: 0x1B becomes \x1b.
      out += "\\x";
      out += kHex[(r >> 4) & 15];
      out += kHex[r & 15];
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  std::size_t n = RuneCount(s);
  // The test also keeps the unsigned width - n from wrapping when the text is already wider.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading each byte as unsigned keeps c >> 4 within 0..15; a negative char would index outside
  // the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An odd length fails before out is touched, while a bad digit leaves the bytes decoded so far in
// it. hex must not point into out, which is cleared before the digits are read.
bool HexDecode(std::string_view hex, std::string& out) {
  if (hex.size() % 2) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    out += static_cast<char>((a << 4) | b);
  }
  return true;
}

std::string Base64Encode(std::string_view bytes, bool url, bool pad) {
  const char* tbl = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Three bytes make 24 bits, written as four groups of six: "Man" becomes "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // The bits left over are filled up with zeros: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest == 1) {
    unsigned v = p[i] << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

bool Base64Decode(std::string_view text, std::string& out, bool url, bool optional_pad) {
  auto val = [url](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (!url && c == '+') return 62;
    if (!url && c == '/') return 63;
    if (url && c == '-') return 62;
    if (url && c == '_') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Line breaks go first, so that the length and padding checks below count only real
    // characters.
    if (c != '\r' && c != '\n') clean += c;
  }
  std::size_t padStart = clean.find('=');
  std::string_view body(clean);
  std::size_t pads = 0;
  if (padStart != std::string::npos) {
    pads = clean.size() - padStart;
    for (std::size_t i = padStart; i < clean.size(); ++i) {
      if (clean[i] != '=') return false;
    }
    // Padding that is present must complete a group of four even with optional_pad: "TQ=" fails in
    // both modes, while "TQ" passes only with it.
    if (pads > 2 || clean.size() % 4 != 0) return false;
    body = body.substr(0, padStart);
  } else if (!optional_pad && clean.size() % 4 != 0) {
    return false;
  }
  // A single character beyond whole groups holds six bits, too few for a byte.
  if (body.size() % 4 == 1) return false;
  if (pads && (body.size() + pads) % 4 != 0) return false;
  out.clear();
  out.reserve(body.size() * 3 / 4);
  // bits counts the bits of acc not yet written and is below 8 after each step, so older bits may
  // fall off the top. For "TQ", 19 and 16 make 1232; shifted right by 4 that is 77, "M", and the
  // last four bits are dropped unchecked.
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = val(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

// out is written only on success.
bool ParseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t v = 0;
  // The negative side reaches one further than the positive, so "-9223372036854775808" is
  // accepted.
  const std::uint64_t limit = neg ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                  : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot overflow. With v at 922337203685477580 and a positive
    // sign, a next digit 7 passes and 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while still unsigned lets the lowest value through, whose magnitude does not fit in
  // int64_t.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace vigrel
