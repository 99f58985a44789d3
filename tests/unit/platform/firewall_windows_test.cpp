/*
 * Compares the PowerShell text that the Windows firewall code generates with copies written out
 * here, and checks how it judges the output that comes back. No rule is really installed: a
 * ScriptedRunner records the calls and supplies the answers. The expected scripts are put together
 * from a common head and one line per rule, so a change of wording, order or addresses in the
 * generated scripts has to be repeated here. The address lists and the small parsing and quoting
 * helpers are tested by themselves as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/firewall_rules.h"
#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::ScriptedRunner;

// The DNS-over-HTTPS addresses with the default upstreams' own left out:
// written out from the published lists, not from the code under test.
const std::string kDoH =
    "@('45.90.28.0/24','45.90.30.0/24','76.76.2.0/24','76.76.10.0/24','8.8.8.8','8.8.4.4','1.1.1.1'"
    ",'1.0.0.1','1.1.1.2','1.0.0.2','162.159.36.1','162.159.46.1','104.16.248.249','104.16.249.249'"
    ",'9.9.9.9','149.112.112.112','9.9.9.10','149.112.112.10','9.9.9.11','149.112.112.11'"
    ",'208.67.222.222','208.67.220.220','208.67.222.123','208.67.220.123','146.112.41.2'"
    ",'94.140.14.14','94.140.15.15','94.140.14.15','94.140.15.16','94.140.14.140','94.140.14.141'"
    ",'185.228.168.9','185.228.169.9','185.228.168.10','185.228.169.11','194.242.2.2','194.242.2.3'"
    ",'194.242.2.4','194.242.2.5','194.242.2.6','194.242.2.9','185.222.222.222','45.11.45.11'"
    ",'223.5.5.5','223.6.6.6','1.12.12.12','120.53.53.53','75.75.75.75','75.75.76.76','77.88.8.8'"
    ",'77.88.8.1','77.88.8.88','77.88.8.2','77.88.8.7','77.88.8.3','101.101.101.101'"
    ",'101.102.103.104','193.110.81.0','185.253.5.0','116.202.176.26','2a07:a8c0::/32'"
    ",'2a07:a8c1::/32','2606:1a40::/48','2606:1a40:1::/48','2001:4860:4860::8888'"
    ",'2001:4860:4860::8844','2001:4860:4860::6464','2001:4860:4860::64','2606:4700:4700::1111'"
    ",'2606:4700:4700::1001','2606:4700:4700::1112','2606:4700:4700::1002','2606:4700::6810:f8f9'"
    ",'2606:4700::6810:f9f9','2620:fe::fe','2620:fe::9','2620:fe::10','2620:fe::fe:10','2620:fe::11'"
    ",'2620:fe::fe:11','2620:119:35::35','2620:119:53::53','2620:0:ccc::2','2620:0:ccd::2'"
    ",'2a10:50c0::ad1:ff','2a10:50c0::ad2:ff','2a10:50c0::bad1:ff','2a10:50c0::bad2:ff'"
    ",'2a10:50c0::1:ff','2a10:50c0::2:ff','2a0d:2a00:1::1','2a0d:2a00:2::1','2a0d:2a00:1::2'"
    ",'2a0d:2a00:2::2','2a07:e340::2','2a07:e340::3','2a07:e340::4','2a07:e340::5','2a07:e340::6'"
    ",'2a07:e340::9','2a09::','2a11::','2400:3200::1','2400:3200:baba::1','2001:558:feed::1'"
    ",'2001:558:feed::2')";
const std::string kPlain =
    "@('0.0.0.0-126.255.255.255','128.0.0.0-255.255.255.255','::','::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff')";
// Passed as the upstreams in opts, and for that reason absent from kDoH above: blocking them on
// port 443 would cut off the upstreams in use.
const std::vector<std::string> kDefaultBootstrap = {"185.228.168.168", "185.228.169.168", "2a0d:2a00:1::",
                                                    "2a0d:2a00:2::"};

// Builds one expected script line. With addrs empty there is no -RemoteAddress, and the rule then
// covers the port at any address, as the DNS over TLS rules do.
std::string rule(const std::string& desc, const std::string& proto, int port, const std::string& addrs) {
  std::string s = "New-NetFirewallRule -Group $g -DisplayName 'Lumivale Vigrel: " + desc + " (" + proto +
                  ")' -Direction Outbound -Action Block -Profile Any -Protocol " + proto + " -RemotePort " +
                  std::to_string(port);
  if (!addrs.empty()) s += " -RemoteAddress " + addrs;
  return s + " | Out-Null\n";
}

// Every script first deletes the group's existing rules, so applying twice does not pile up
// duplicates. Looking up a group without rules is an error in PowerShell; SilentlyContinue keeps
// it from ending the script under the 'Stop' preference.
const std::string kHead =
    "$ErrorActionPreference = 'Stop'\n"
    "$g = 'Lumivale Vigrel'\n"
    "Get-NetFirewallRule -Group $g -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n";

RuleOptions opts(bool force, bool captive) {
  RuleOptions o;
  o.block_dot = o.block_doh = true;
  o.force_dns = force;
  o.captive = captive;
  o.upstreams = kDefaultBootstrap;
  return o;
}

TEST(WinFirewall, ScriptsByteForByte) {
  // Named for their rule counts. Each protocol adds two rules to both scripts, giving 2 x 2 = 4,
  // and the plain DNS rule is added to one script only, giving 2 x 3 = 6.
  std::string six = kHead;
  std::string four = kHead;
  // The order is part of the comparison: all TCP rules come before the UDP ones, with port 53 last
  // within each protocol.
  for (std::string proto : {"TCP", "UDP"}) {
    for (std::string* s : {&six, &four}) {
      *s += rule("block DNS over TLS", proto, 853, "");
      *s += rule("block public DNS over HTTPS", proto, 443, kDoH);
    }
    six += rule("force DNS through Vigrel", proto, 53, kPlain);
  }
  EXPECT_EQ(winRules(opts(true, false)), six);
  EXPECT_EQ(winRules(opts(false, false)), four);
  // A captive window leaves out plain DNS even where it is forced.
  EXPECT_EQ(winRules(opts(true, true)), four);
}

TEST(WinFirewall, Targets) {
  const Targets all = targets(ResolverLists());
  // The totals are fixed numbers, so adding or removing a resolver means updating them, along with
  // kDoH and the 108 below.
  EXPECT_EQ(all.v4.size(), 62u);
  EXPECT_EQ(all.v6.size(), 48u);
  EXPECT_EQ(all.v4.front(), "45.90.28.0/24");
  EXPECT_EQ(all.v6.front(), "2a07:a8c0::/32");
  // Counts matches in both families, so a result of 1 also shows that the address is not listed
  // twice.
  auto has = [&](const std::string& s) {
    return std::count(all.v4.begin(), all.v4.end(), s) + std::count(all.v6.begin(), all.v6.end(), s);
  };
  EXPECT_EQ(has("45.90.28.0"), 0);
  EXPECT_EQ(has("2606:1a40::"), 0);
  EXPECT_EQ(has("8.8.8.8"), 1);
  EXPECT_EQ(has("2a0d:2a00:1::"), 1);
  // Left-out addresses compare in canonical form.
  const Targets some = targets(ResolverLists(), {"2A0D:2A00:1:0::", "8.8.8.8", "not an address"});
  // 62 + 48 = 110 addresses, less two. "2A0D:2A00:1:0::" matches the listed "2a0d:2a00:1::"
  // despite its spelling, and the entry that is no address removes nothing.
  EXPECT_EQ(some.v4.size() + some.v6.size(), 108u);
}

TEST(WinFirewall, ListsRefuseBadEntries) {
  const std::string_view ok_range[] = {"10.0.0.0/8"};
  const std::string_view ok_addr[] = {"10.1.1.1", "::1"};
  const std::string_view ok_nl[] = {"::", "0.0.0.0-126.255.255.255"};
  // Shows that good values pass, so each case below fails because of its single bad field: a
  // prefix that is too long, missing or not a number, a leading zero, a zone suffix, a reversed
  // range, mixed families, or an empty address.
  ASSERT_TRUE(ParseFirewallLists(ok_range, ok_addr, ok_nl));
  struct Case {
    std::string_view range, addr, nl;
  } cases[] = {
      {"10.0.0.0/33", "10.1.1.1", "::"},      {"10.0.0.0", "10.1.1.1", "::"},
      {"10.0.0.0/x", "10.1.1.1", "::"},       {"10.0.0.0/8", "10.1.1.01", "::"},
      {"10.0.0.0/8", "fe80::1%eth0", "::"},  {"10.0.0.0/8", "10.1.1.1", "1.0.0.0-0.0.0.9"},
      {"10.0.0.0/8", "10.1.1.1", "::-1.2.3.4"}, {"10.0.0.0/8", "", "::"},
  };
  for (const auto& c : cases) {
    const std::string_view r[] = {c.range}, a[] = {c.addr}, n[] = {c.nl};
    EXPECT_FALSE(ParseFirewallLists(r, a, n)) << c.range << " " << c.addr << " " << c.nl;
  }
}

TEST(WinFirewall, PsList) {
  EXPECT_EQ(psList({}), "@()");
  // Inside a single-quoted PowerShell string a quote is written twice. The two quotes of the last
  // item become four, and the enclosing pair makes six.
  EXPECT_EQ(psList({"a", "it's", "''"}), "@('a','it''s','''''')");
}

// The output must be exactly two numbers, the first equal to the expected rule count and the
// second 0. "\r\n" at the end is accepted, while a third field, a sign or a word is not. An
// expected count of 0 is never active, even for "0 0".
TEST(WinFirewall, ActiveOutput) {
  struct Case {
    std::string out;
    int want;
    bool active;
  } cases[] = {
      {"6 0\r\n", 6, true},  {"4 0", 4, true},      {"3 0", 6, false},  {"6 0", 4, false},
      {"0 0", 6, false},     {"6 1", 6, false},     {"6", 6, false},    {"6 0 0", 6, false},
      {"", 6, false},        {"six 0", 6, false},   {"-6 0", 6, false}, {"6 x", 6, false},
      {"0 0", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(activeOutput(c.out, c.want), c.active) << c.out;
}

TEST(WinFirewall, RunsTheScripts) {
  ScriptedRunner run;
  WindowsFirewall fw(run);
  // Answers by the script, which is the last argument: the status query always reports six rules,
  // and anything else succeeds without output.
  run.handler = [](const std::string&, const std::vector<std::string>& args) -> RunResult {
    if (args.back() == kActiveScript) return {"6 0\r\n", Ok()};
    return {"", Ok()};
  };
  ASSERT_TRUE(fw.Apply(opts(true, false)));
  EXPECT_TRUE(fw.Active(opts(true, false)));
  EXPECT_FALSE(fw.Active(opts(true, true)));  // the captive group has four rules
  ASSERT_TRUE(fw.Remove());
  // Apply, two Active calls and Remove make four calls, which is why Apply's script is read at
  // index 0 and Remove's at index 3.
  ASSERT_EQ(run.calls.size(), 4u);
  for (const auto& c : run.calls) {
    EXPECT_EQ(c.name, "powershell.exe");
    // The script travels as one argument, at index 5 right after -Command. The size check guards
    // the indexing.
    ASSERT_EQ(c.args.size(), 6u);
    EXPECT_EQ(c.args[4], "-Command");
  }
  EXPECT_EQ(run.calls[0].args[5], winRules(opts(true, false)));
  EXPECT_EQ(run.calls[3].args[5],
            "Get-NetFirewallRule -Group 'Lumivale Vigrel' -ErrorAction SilentlyContinue | Remove-NetFirewallRule");

  // A failing script: Apply reports the runner's error, Active is false
  // even with output that would count.
  run.handler = [](const std::string& n, const std::vector<std::string>& a) {
    auto r = ScriptedRunner::Failure(n, a, 1, "Access is denied.");
    // The output alone would match the six rules expected, so the false result below can only come
    // from the failed run.
    r.output = "6 0";
    return r;
  };
  auto st = fw.Apply(opts(true, false));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Access is denied."), std::string::npos);
  EXPECT_FALSE(fw.Active(opts(true, false)));
}

}  // namespace
}  // namespace vigrel::platform::windows
