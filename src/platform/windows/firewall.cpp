// The Windows Firewall rule group. Block rules win over allow rules there,
// so nothing can exempt the agent: its own upstreams are left out of the
// DNS-over-HTTPS addresses instead.
#include <fmt/format.h>

#include "core/strings.h"
#include "platform/firewall_rules.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

// Appends one command per rule, with Out-Null swallowing the object the cmdlet would print. An
// empty addresses leaves out -RemoteAddress, so the rule covers every remote address, which the
// port 853 rules rely on.
void addRule(std::string& s, std::string_view description, std::string_view proto, int port,
             const std::string& addresses) {
  s += fmt::format(
      "New-NetFirewallRule -Group $g -DisplayName 'Lumivale Vigrel: {} ({})' -Direction Outbound -Action Block "
      "-Profile Any -Protocol {} -RemotePort {}",
      description, proto, proto, port);
  if (!addresses.empty()) s += " -RemoteAddress " + addresses;
  s += " | Out-Null\n";
}

}  // namespace

// Each option adds a TCP and a UDP rule, so all three without captive give six and with captive
// four. Active compares the installed number with RuleCount, so a rule added here must be counted
// there too.
std::string winRules(const RuleOptions& opts) {
  const FirewallLists& lists = ResolverLists();
  std::string doh;
  if (opts.block_doh) {
    Targets t = targets(lists, opts.upstreams);
    std::vector<std::string> all = std::move(t.v4);
    all.insert(all.end(), t.v6.begin(), t.v6.end());
    doh = psList(all);
  }
  const std::string plain = psList(lists.not_loopback);
  // The old group goes first, or each Apply would pile its rules on the last ones. The lookup is
  // silenced because a group that does not exist yet is an error, which Stop would turn into the
  // end of the script.
  std::string s =
      "$ErrorActionPreference = 'Stop'\n"
      "$g = 'Lumivale Vigrel'\n"
      "Get-NetFirewallRule -Group $g -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n";
  for (std::string_view proto : {"TCP", "UDP"}) {
    if (opts.block_dot) addRule(s, "block DNS over TLS", proto, 853, "");
    if (opts.block_doh) addRule(s, "block public DNS over HTTPS", proto, 443, doh);
    if (opts.force_dns && !opts.captive) addRule(s, "force DNS through Vigrel", proto, 53, plain);
  }
  return s;
}

bool activeOutput(std::string_view output, int want) {
  // Anything but two counts is no reading at all.
  auto f = Fields(output);
  std::int64_t rules = 0, off = 0;
  if (f.size() != 2 || !ParseInt(f[0], rules) || !ParseInt(f[1], off)) return false;
  // With want at 6, "6 0" is active while "5 0" and "6 1" are not. A want of 0 never counts as
  // active.
  return want > 0 && rules == want && off == 0;
}

WindowsFirewall::WindowsFirewall(Runner& cmd) : cmd_(cmd) { (void)ResolverLists(); }

Status WindowsFirewall::Apply(const RuleOptions& opts) {
  auto r = cmd_.Run(std::string(kPowerShell), PowerShellArgs(winRules(opts)));
  return r.status;
}

bool WindowsFirewall::Active(const RuleOptions& opts) {
  auto r = cmd_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kActiveScript)));
  return r.ok() && activeOutput(r.output, RuleCount(opts));
}

Status WindowsFirewall::Remove() {
  return cmd_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kRemoveRulesScript))).status;
}

}  // namespace vigrel::platform::windows
