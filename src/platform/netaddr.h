#pragma once
// IP address text: strict parsing (IPv4 without leading zeros, IPv6 with an
// optional zone) and the canonical form (RFC 5952 for IPv6), plus the
// filter for addresses that can serve as the network's DNS servers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vigrel::platform {

struct IPAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4 uses the first 4 bytes
  std::string zone;                  // IPv6 only
};

std::optional<IPAddr> ParseAddr(std::string_view s);
std::string FormatAddr(const IPAddr& a);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as IPv4; others unchanged.
IPAddr Unmap(const IPAddr& a);

bool IsLoopback(const IPAddr& a);
bool IsUnspecified(const IPAddr& a);
bool IsMulticast(const IPAddr& a);
bool IsLinkLocalUnicast(const IPAddr& a);

// The address in canonical form when text (trimmed, brackets stripped) is
// one that can be asked: not loopback, unspecified or multicast.
std::optional<std::string> usable(std::string_view text);
// Appends each usable candidate once, in order.
void appendServers(std::vector<std::string>& list, const std::vector<std::string>& candidates);
// Splits at spaces, commas and semicolons and keeps the usable addresses.
std::vector<std::string> splitServers(std::string_view text);

}  // namespace vigrel::platform
