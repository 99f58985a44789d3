#pragma once
// Captive portals. While the encrypted upstream cannot be reached, the
// network may be holding every connection for a sign-in page. The check
// asks the network's own DNS for a well-known probe page and fetches it; a
// portal answers in its place, and the agent then forwards to the
// network's DNS (still filtering) for up to 15 minutes so the page loads.
//
// States: normal (not captive, no window), testing (not captive, a 60 s
// window while one check runs) and captive (the server forwards to the
// network's servers, a 15-minute window). The firewall leaves out its
// port-53 rule while State::captive_until lies ahead of Host::now().
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/ip.h"
#include "guards/host.h"
#include "guards/state.h"

namespace vigrel::guards {

// The probe page, fetched over plain HTTP; where no portal intercepts it
// answers 200 with "Success" in its body.
inline constexpr std::string_view CaptiveProbeHost = "captive.apple.com";
inline constexpr std::string_view CaptiveProbeURL = "http://captive.apple.com/hotspot-detect.html";

inline constexpr auto kCaptiveTest = std::chrono::seconds(60);
inline constexpr auto kCaptiveWindow = std::chrono::seconds(900);
// The upstream counts as down after this many failures in a row, or when
// its last answer is this old.
inline constexpr std::int64_t kCaptiveFails = 3;
inline constexpr auto kCaptiveStale = std::chrono::seconds(120);

// Probe limits.
inline constexpr auto kProbeConnect = std::chrono::seconds(4);
inline constexpr auto kProbeTotal = std::chrono::seconds(6);
inline constexpr std::size_t kProbeBody = 4096;
inline constexpr auto kLookupDial = std::chrono::seconds(3);
inline constexpr auto kLookupTotal = std::chrono::seconds(5);

// Where the probe goes; tests point them at loopback servers.
struct ProbePorts {
  std::uint16_t dns = 53;
  std::uint16_t http = 80;
};

// One captive check; applyFirewall is the firewall guard (unset: none).
void checkCaptive(Host& h, State& st, const std::function<void(bool periodic)>& applyFirewall,
                  ProbePorts ports = {});

// True when the network holds a captive portal: the probe page, fetched
// from the address the first server gives for CaptiveProbeHost, answered
// anything but 200 with "Success" in its first 4,096 bytes. No address or
// no answer at all: false.
bool captivePortal(const std::vector<std::string>& servers, ProbePorts ports = {});

// The first IPv4 address of host from servers[0] over UDP; the zero
// address on any failure or an answer without one.
dns::IPAddr lookupVia(const std::vector<std::string>& servers, std::string_view host, std::uint16_t port = 53);

// What a probe answer means, given its status and up to 4,096 bytes of
// its body.
bool portalAnswer(int status, std::string_view body);

}  // namespace vigrel::guards
