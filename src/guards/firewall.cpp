/*
 * Turns the agent's options and the captive-portal window into rule options, then removes, keeps
 * or applies the platform's rules to match. State carries two flags between calls: firewall_seen
 * marks that a first call has happened, and firewall_on holds whether the last attempt left rules
 * applied. The periodic check needs that second flag to tell a removal from a retry.
 */
#include "guards/firewall.h"

#include "core/findings.h"
#include "core/log.h"

namespace vigrel::guards {
namespace {

constexpr std::string_view kFeature = "firewall";
constexpr std::string_view kIssue = "firewall-off";
constexpr std::string_view kFinding = "firewall";
constexpr std::string_view kReason = "Vigrel's firewall rules had been removed. Vigrel put them back.";

}  // namespace

platform::RuleOptions firewallOptions(Host& h, const State& st) {
  const HostOptions& o = h.options();
  platform::RuleOptions r;
  r.block_dot = true;
  r.block_doh = true;
  r.force_dns = o.system_dns || o.router;
  r.captive = st.captive_until != WallTime{} && h.now() < st.captive_until;
  r.upstreams = o.upstream_addrs;
  r.dir = o.dir;
  return r;
}

void applyFirewall(Host& h, State& st, bool periodic) {
  platform::Firewall& fw = h.platform().firewall;
  const bool first = !st.firewall_seen;
  st.firewall_seen = true;
  if (!h.feature(kFeature)) {
    // A group left by an earlier run goes too, not only one of this run.
    if (st.firewall_on || first) {
      (void)fw.Remove();
      st.firewall_on = false;
    }
    return;
  }
  const platform::RuleOptions opts = firewallOptions(h, st);
  if (periodic && st.firewall_on && fw.Active(opts)) return;
  if (auto s = fw.Apply(opts); !s) {
    log::Printf("firewall: {}", s.error());
    h.setIssue(kIssue, true);
    st.firewall_on = false;
    return;
  }
  // This must come before firewall_on is set: after a failed Apply the flag is false, and the
  // retry passes here without reporting a removal.
  if (periodic && st.firewall_on) h.Event(category::kBypass, kFinding, kReason);
  st.firewall_on = true;
  h.setIssue(kIssue, false);
}

}  // namespace vigrel::guards
