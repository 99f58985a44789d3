#pragma once
// The firewall guard: keeps the rules against other DNS paths in place,
// checks them every minute, opens plain DNS while a captive portal signs
// in, and takes them away when the policy turns the "firewall" feature off.
#include "guards/host.h"
#include "guards/state.h"
#include "platform/platform.h"

namespace vigrel::guards {

// The rules for the agent's options now: DNS over TLS and public DNS over
// HTTPS always; plain DNS where the agent holds the system's DNS or
// answers a network, except inside a captive-portal window.
platform::RuleOptions firewallOptions(Host& h, const State& st);

// periodic: the minute's check, which leaves intact rules alone and
// reports rules that had been in place and are gone. Start-up and the
// captive-portal changes rebuild the rules unasked.
void applyFirewall(Host& h, State& st, bool periodic);

}  // namespace vigrel::guards
