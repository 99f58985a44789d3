/*
 * Decides which remote addresses count as public and reduces addresses to their network prefix.
 * IsPublic unmaps the address, rules out the special classes and then searches the reserved table
 * through Contains, which compares addresses with their host bits cleared. Both range tables are
 * parsed once, on first use, and shared afterwards.
 */
#include "platform/netconn.h"

#include <fmt/format.h>

#include "core/strings.h"

namespace vigrel::platform {
namespace {

std::vector<Prefix> parseAll(std::initializer_list<std::string_view> texts) {
  std::vector<Prefix> out;
  // Dereferenced without a test, so every text passed in must be a valid prefix.
  for (auto t : texts) out.push_back(*ParsePrefix(t));
  return out;
}

IPAddr masked(const IPAddr& in, int bits) {
  IPAddr a = in;
  a.zone.clear();
  const int total = a.v6 ? 128 : 32;
  for (int i = bits; i < total; ++i) a.b[static_cast<std::size_t>(i / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  return a;
}

bool isPrivate(const IPAddr& a) {
  if (!a.v6) {
    // The mask makes the middle range run from 172.16 to 172.31.
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;
}

bool isBroadcast(const IPAddr& a) { return !a.v6 && a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255; }

}  // namespace

std::optional<Prefix> ParsePrefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ParseAddr(text.substr(0, slash));
  std::int64_t bits = 0;
  // A zone is refused, and the address family sets the upper limit for the length.
  if (!a || !a->zone.empty() || !ParseInt(text.substr(slash + 1), bits) || bits < 0 || bits > (a->v6 ? 128 : 32)) {
    return std::nullopt;
  }
  return Prefix{*a, static_cast<int>(bits)};
}

bool Contains(const Prefix& p, const IPAddr& in) {
  const IPAddr a = Unmap(in);
  if (a.v6 != p.addr.v6) return false;
  const IPAddr x = masked(a, p.bits), y = masked(p.addr, p.bits);
  return x.b == y.b;
}

const std::vector<Prefix>& reservedRanges() {
  static const auto r = parseAll({"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.0.2.0/24", "198.18.0.0/15",
                                  "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "64:ff9b:1::/48", "100::/64",
                                  "2001:db8::/32"});
  return r;
}

// IsPublic does not consult this table, so leaving these addresses out takes a separate InRanges
// test.
const std::vector<Prefix>& trustedRanges() {
  static const auto r = parseAll({"17.0.0.0/8", "1.1.1.3/32", "1.0.0.3/32", "2606:4700::/32", "162.159.192.0/22"});
  return r;
}

bool InRanges(const std::vector<Prefix>& ranges, const IPAddr& a) {
  for (const auto& p : ranges) {
    if (Contains(p, a)) return true;
  }
  return false;
}

bool IsPublic(const IPAddr& in) {
  const IPAddr a = Unmap(in);
  if (IsUnspecified(a) || IsLoopback(a) || IsMulticast(a) || IsLinkLocalUnicast(a) || isBroadcast(a)) return false;
  // IPv6 link-local multicast is multicast already; what is left is global unicast.
  return !isPrivate(a) && !InRanges(reservedRanges(), a);
}

std::vector<Conn> filterPublic(std::vector<Conn> conns) {
  std::erase_if(conns, [](const Conn& c) { return !IsPublic(c.Remote); });
  return conns;
}

std::string prefixKey(const IPAddr& in) {
  const IPAddr a = Unmap(in);
  const int bits = a.v6 ? 48 : 24;
  return fmt::format("{}/{}", FormatAddr(masked(a, bits)), bits);
}

}  // namespace vigrel::platform
