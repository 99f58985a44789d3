#pragma once
// The vocabulary of block records and findings, in one place: the
// categories code acts on, and the subjects ("host") of the agent's own
// findings, which are not names looked up.
#include <string_view>

namespace vigrel {

namespace category {
inline constexpr std::string_view kTamper = "tamper";  // someone works against the protection
inline constexpr std::string_view kBypass = "bypass";  // a way around the filter (DoH, proxies)
inline constexpr std::string_view kVPN = "vpn";
inline constexpr std::string_view kMalware = "malware";  // a known-malicious download
}  // namespace category

namespace finding {
inline constexpr std::string_view kConfig = "config";        // config.json edited off the account
inline constexpr std::string_view kPolicy = "policy";        // a policy that fails its signature
inline constexpr std::string_view kGuardian = "guardian";    // a guardian document that fails its signature
inline constexpr std::string_view kTLSPin = "tls-pin";       // an upstream's certificate off its pins
inline constexpr std::string_view kSystemDNS = "system-dns";  // the system's DNS moved away from the agent
inline constexpr std::string_view kBudget = "budget";        // blocks past the hourly budget went unrecorded
}  // namespace finding

}  // namespace vigrel
