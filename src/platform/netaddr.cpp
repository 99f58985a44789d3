#include "platform/netaddr.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace vigrel::platform {
namespace {

// out needs room for four bytes and may be partly written when the result is false, so callers
// discard it then.
bool parseV4Fields(std::string_view s, std::uint8_t* out) {
  int val = 0, pos = 0, digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A single 0 passes, while 01 is refused at its second digit.
      if (digits == 1 && val == 0) return false;  // leading zero
      val = val * 10 + (c - '0');
      ++digits;
      // Testing after each digit keeps val at 2559 or less, so a long run of digits cannot
      // overflow it.
      if (val > 255) return false;
    } else if (c == '.') {
      // Refuses a dot at either end and two dots in a row.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') return false;
      if (pos == 3) return false;
      out[pos++] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  if (pos < 3) return false;
  out[3] = static_cast<std::uint8_t>(val);
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// i counts the bytes written so far, and ellipsis is the byte position where "::" stood, or -1.
// Groups after "::" are first stored right behind those before it and moved to the end once the
// text is used up.
std::optional<IPAddr> parseV6(std::string_view in) {
  IPAddr a;
  a.v6 = true;
  std::string_view s = in;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    a.zone = std::string(s.substr(pct + 1));
    s = s.substr(0, pct);
    if (a.zone.empty()) return std::nullopt;
  }
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return a;
  }
  int i = 0;
  while (i < 16) {
    std::size_t off = 0;
    std::uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      int d = hexDigit(s[off]);
      if (d < 0) break;
      // At most four digits make a group, so acc fits the two bytes it is stored in.
      if (off > 3) return std::nullopt;
      acc = (acc << 4) + static_cast<std::uint32_t>(d);
    }
    if (off == 0) return std::nullopt;
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      if (!parseV4Fields(s, &a.b[static_cast<std::size_t>(i)])) return std::nullopt;
      s = {};
      i += 4;
      break;
    }
    a.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(acc >> 8);
    a.b[static_cast<std::size_t>(i + 1)] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    // Refuses a single colon at the end, which also guarantees a character for the test after the
    // next step.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    // For 2001:db8::1, i is 6 and ellipsis 4, so n is 10: bytes 4 and 5 move to 14 and 15, and
    // bytes 4 to 13 become zero. Going from the back keeps overlapping bytes from being
    // overwritten before they move.
    for (int j = i - 1; j >= ellipsis; --j) a.b[static_cast<std::size_t>(j + n)] = a.b[static_cast<std::size_t>(j)];
    for (int j = ellipsis; j < ellipsis + n; ++j) a.b[static_cast<std::size_t>(j)] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one zero group
  }
  return a;
}

bool is4In6(const IPAddr& a) {
  if (!a.v6) return false;
  for (int i = 0; i < 10; ++i) {
    if (a.b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a.b[10] == 0xff && a.b[11] == 0xff;
}

// The IPv4 view of a, unmapping ::ffff:a.b.c.d.
IPAddr unmap(const IPAddr& a) {
  if (!is4In6(a)) return a;
  IPAddr v4;
  for (int i = 0; i < 4; ++i) v4.b[static_cast<std::size_t>(i)] = a.b[static_cast<std::size_t>(12 + i)];
  return v4;
}

std::string v4Text(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

}  // namespace

// Text without a dot or colon, such as 1234, is no address, and neither is one where '%' comes
// before both.
std::optional<IPAddr> ParseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      IPAddr a;
      if (!parseV4Fields(s, a.b.data())) return std::nullopt;
      return a;
    }
    if (c == ':') return parseV6(s);
    if (c == '%') return std::nullopt;
  }
  return std::nullopt;
}

std::string FormatAddr(const IPAddr& a) {
  if (!a.v6) return v4Text(a.b.data());
  std::string zone = a.zone.empty() ? "" : "%" + a.zone;
  if (is4In6(a)) return "::ffff:" + v4Text(&a.b[12]) + zone;
  auto group = [&](int i) {
    return static_cast<unsigned>(a.b[static_cast<std::size_t>(2 * i)] << 8 | a.b[static_cast<std::size_t>(2 * i + 1)]);
  };
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    // A lone zero group is written out, and of equal runs the first one wins. 2001:0:0:1:0:0:0:1
    // has runs of two and three, so it becomes 2001:0:0:1::1.
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      out += "::";
      // Jumps to the group behind the run, which needs no further colon because "::" already
      // separates it.
      i = ze;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", group(i));
  }
  return out + zone;
}

IPAddr Unmap(const IPAddr& a) { return unmap(a); }

bool IsLoopback(const IPAddr& in) {
  IPAddr a = unmap(in);
  if (!a.v6) return a.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a.b[15] == 1;
}

bool IsUnspecified(const IPAddr& in) {
  IPAddr a = unmap(in);
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool IsMulticast(const IPAddr& in) {
  IPAddr a = unmap(in);
  if (!a.v6) return (a.b[0] & 0xf0) == 0xe0;
  return a.b[0] == 0xff;
}

bool IsLinkLocalUnicast(const IPAddr& in) {
  IPAddr a = unmap(in);
  if (!a.v6) return a.b[0] == 169 && a.b[1] == 254;
  // The mask keeps the two top bits of the second byte, so fe80 to febf match and fec0 does not.
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

std::optional<std::string> usable(std::string_view text) {
  std::string_view s = TrimSpace(text);
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  auto a = ParseAddr(s);
  if (!a || IsLoopback(*a) || IsUnspecified(*a) || IsMulticast(*a)) return std::nullopt;
  return FormatAddr(*a);
}

void appendServers(std::vector<std::string>& list, const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    auto u = usable(c);
    if (!u) continue;
    bool seen = false;
    // Compares plain text, so entries already in list must be in canonical form to be recognised.
    for (const auto& have : list) seen = seen || have == *u;
    if (!seen) list.push_back(std::move(*u));
  }
}

std::vector<std::string> splitServers(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Runs one step past the end so that the last piece is closed like the others; empty pieces
  // between separators are skipped.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == ',' || text[i] == ';') {
      if (i > start) pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::vector<std::string> out;
  appendServers(out, pieces);
  return out;
}

}  // namespace vigrel::platform
