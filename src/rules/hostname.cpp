/*
 * Turns host text into the one form the rule tables are compared with: trimmed, lower case and
 * without one trailing dot. The HostName constructor does this in a single pass for ASCII, in its
 * inline buffer or, for longer names, on the heap, and falls back to the Unicode helpers
 * otherwise. Normalize returns the same result as an owned string. IsIPLiteral is separate and
 * expects text that is already trimmed.
 */
#include "rules/hostname.h"

#include "core/posix.h"

#include <cstdint>
#include <cstring>

#include "core/strings.h"
#include "rules/rules.h"

namespace vigrel::rules {
namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Lower-cases eight ASCII bytes at once: 0x20 is added to each byte in
// 'A'..'Z' (the input has no high bits set).
inline std::uint64_t lowerAscii8(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  // 'A' + 0x3F is 0x80, while 'Z' + 0x25 is 0x7F, so only capitals have the first high bit without
  // the second. Shifting 0x80 right by two gives 0x20.
  const std::uint64_t ge_a = w + (0x80 - 'A') * kOnes;  // high bit: byte >= 'A'
  const std::uint64_t gt_z = w + (0x7F - 'Z') * kOnes;  // high bit: byte > 'Z'
  return w | (((ge_a & ~gt_z) & (0x80 * kOnes)) >> 2);
}

HostName::HostName(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && asciiSpace(static_cast<unsigned char>(raw[b]))) ++b;
  while (e > b && asciiSpace(static_cast<unsigned char>(raw[e - 1]))) --e;
  const std::string_view t = raw.substr(b, e - b);
  char* out = buf_;
  if (t.size() > kInline) {
    heap_.resize(t.size());
    out = heap_.data();
  }
  // ASCII goes eight bytes at a time; anything else takes the Unicode path.
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    high |= w;
    // High bits are masked off so that no addition carries into the next byte; high remembers
    // them.
    w = lowerAscii8(w & 0x7F7F7F7F7F7F7F7Full);
    std::memcpy(out + i, &w, 8);
  }
  for (; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    high |= c;
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
  }
  if (high & 0x8080808080808080ull) {
    // Starts again from raw, discarding the bytewise result.
    heap_ = ToLower(TrimSpace(raw));
    if (!heap_.empty() && heap_.back() == '.') heap_.pop_back();
    view_ = heap_;
    return;
  }
  std::size_t n = t.size();
  if (n > 0 && out[n - 1] == '.') --n;
  view_ = std::string_view(out, n);
}

std::string Normalize(std::string_view host) { return std::string(HostName(host).view()); }

namespace {

bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked at each digit, so v cannot overflow on long input.
      if (v > 255) return false;
      ++i;
    }
    std::size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace

bool IsIPLiteral(std::string_view s) {
  if (isIPv4(s)) return true;
  if (s.find(':') == std::string_view::npos) return false;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return false;
    s = s.substr(0, pct);
  }
  // inet_pton needs a terminated string, hence the copy.
  char buf[64];
  if (s.size() >= sizeof buf) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  unsigned char addr[16];
  return inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace vigrel::rules
