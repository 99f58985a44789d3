/*
 * Converts address text to bytes and back, and classifies addresses by their leading bytes. Parse
 * checks the text, lets inet_pton convert it and builds the value through V4 or V6; String goes
 * the other way. The loopback, private and link-local tests first pass through Unmap, so a mapped
 * IPv4 address gets the same answer as plain IPv4, while IsUnspecified and String work on the
 * stored form.
 */
#include "dns/ip.h"

#include "core/posix.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vigrel::dns {

namespace {
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddr IPAddr::V4(std::span<const std::uint8_t, 4> b) {
  IPAddr a;
  // Only the first four bytes are filled. The other twelve stay zero, which the defaulted
  // operator== needs because it compares the whole array.
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.v4_ = true;
  return a;
}

IPAddr IPAddr::V6(std::span<const std::uint8_t, 16> b, std::string zone) {
  IPAddr a;
  std::copy(b.begin(), b.end(), a.b_.begin());
  a.v4_ = false;
  a.zone_ = std::move(zone);
  return a;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  // The cap of 64 leaves room in buf for the copied text and its terminator.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[72];
  if (text.find(':') == std::string_view::npos) {
    // inet_pton(AF_INET) takes exactly four decimal parts; refuse leading zeros here.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '.') {
        if (i - start > 1 && text[start] == '0') return std::nullopt;
        start = i + 1;
      }
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    std::uint8_t out[4];
    if (inet_pton(AF_INET, buf, out) != 1) return std::nullopt;
    return V4(std::span<const std::uint8_t, 4>(out, 4));
  }
  std::string_view addr = text, zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct + 1);
    if (zone.empty()) return std::nullopt;
  }
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = 0;
  std::uint8_t out[16];
  if (inet_pton(AF_INET6, buf, out) != 1) return std::nullopt;
  return V6(std::span<const std::uint8_t, 16>(out, 16), std::string(zone));
}

bool IPAddr::Is4In6() const noexcept {
  return !v4_ && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), b_.begin());
}

IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(std::span<const std::uint8_t, 4>(b_.data() + 12, 4));
}

bool IPAddr::IsLoopback() const noexcept {
  IPAddr a = Unmap();
  if (a.v4_) return a.b_[0] == 127;
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.b_ == one;
}

bool IPAddr::IsPrivate() const noexcept {
  IPAddr a = Unmap();
  if (a.v4_) {
    // The mask keeps the high four bits, so 172.16 to 172.31 match (31 & 0xF0 is 16) and 172.32
    // does not.
    return a.b_[0] == 10 || (a.b_[0] == 172 && (a.b_[1] & 0xF0) == 16) ||
           (a.b_[0] == 192 && a.b_[1] == 168);
  }
  return (a.b_[0] & 0xFE) == 0xFC;
}

bool IPAddr::IsLinkLocalUnicast() const noexcept {
  IPAddr a = Unmap();
  if (a.v4_) return a.b_[0] == 169 && a.b_[1] == 254;
  return a.b_[0] == 0xFE && (a.b_[1] & 0xC0) == 0x80;
}

bool IPAddr::IsUnspecified() const noexcept {
  return std::all_of(b_.begin(), b_.begin() + (v4_ ? 4 : 16), [](std::uint8_t x) { return x == 0; });
}

std::string IPAddr::String() const {
  if (v4_) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  std::string s;
  if (Is4In6()) {
    s = fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  } else {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
    // The longest run of two or more zero groups becomes "::" (the first on a tie).
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > bestLen && j - i >= 2) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        s += "::";
        // The loop's own ++i takes the last step. For 2001:db8::1 the run starts at 2 with length
        // 5, so i becomes 6, then 7, the final group.
        i += bestLen - 1;
        continue;
      }
      if (!s.empty() && s.back() != ':') s += ':';
      s += fmt::format("{:x}", g[i]);
    }
  }
  if (!zone_.empty()) {
    s += '%';
    s += zone_;
  }
  return s;
}

}  // namespace vigrel::dns
