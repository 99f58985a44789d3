#pragma once
// Outbound connections and which remote addresses count as public: the
// part of direct-IP detection that is the same on every system.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netaddr.h"

namespace vigrel::platform {

// One outbound connection.
struct Conn {
  IPAddr Remote;        // mapped IPv4 already made plain
  int Port = 0;         // the remote port
  std::int64_t PID = 0;  // owning process; 0 when unknown
  std::string Process;  // the process's name without its path; may be empty
};

struct Prefix {
  IPAddr addr;
  int bits = 0;
};
// "a.b.c.d/n" or "x::/n"; nullopt when malformed.
std::optional<Prefix> ParsePrefix(std::string_view text);
bool Contains(const Prefix& p, const IPAddr& a);

// Never public although globally routed: documentation, benchmarking,
// shared address space, the IPv4/IPv6 translation prefixes and the like.
const std::vector<Prefix>& reservedRanges();
// Public but never reported: the platform vendor's own network and the
// default filtering service's addresses.
const std::vector<Prefix>& trustedRanges();
bool InRanges(const std::vector<Prefix>& ranges, const IPAddr& a);

// A global unicast address outside the private, loopback, link-local and
// reserved ranges.
bool IsPublic(const IPAddr& a);
std::vector<Conn> filterPublic(std::vector<Conn> conns);
// The address's /24 (IPv4) or /48 (IPv6) as prefix text: "203.0.113.0/24".
std::string prefixKey(const IPAddr& a);

}  // namespace vigrel::platform
