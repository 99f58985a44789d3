#pragma once
// The fixed names this resolver answers with or asks for.
#include <string>
#include <string_view>

namespace vigrel::dns {

// Answered by the server itself with 127.0.0.1; the install and status
// commands query it to see that this program is the one on port 53.
inline constexpr std::string_view HealthCheckName = "lumivale-vigrel-health.internal";
static_assert(HealthCheckName.size() == 31 && HealthCheckName.ends_with(".internal"));

// The SOA of every locally made negative answer names this program.
inline constexpr std::string_view BlockSOAServer = "vigrel.lumivale.";
inline constexpr std::string_view BlockSOAMailbox = "hostmaster.lumivale.";
static_assert(BlockSOAServer.size() == 16 && BlockSOAServer.ends_with("."));
static_assert(BlockSOAMailbox.size() == 20 && BlockSOAMailbox.starts_with("hostmaster."));

// The upstream probe's name: the product's own domain, which the filtering
// services always resolve.
const std::string& ProbeName();

}  // namespace vigrel::dns
