#include <gtest/gtest.h>

#include "guards/firewall.h"
#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::LogLines;

class FirewallGuard : public ::testing::Test {
 protected:
  std::vector<std::string> calls() {
    auto c = h.fp.journal.with("firewall");
    h.fp.journal.calls.clear();
    return c;
  }
  std::vector<std::string> run(bool periodic) {
    applyFirewall(h, st, periodic);
    return calls();
  }
  FakeHost h;
  State st;
  LogLines logs;
};

TEST_F(FirewallGuard, Options) {
  struct Case {
    bool system_dns, router, captive;
    bool force, open;
  } cases[] = {
      {true, false, false, true, false},
      {false, true, false, true, false},
      {false, false, false, false, false},
      {true, false, true, true, true},
  };
  h.opt.upstream_addrs = {"185.228.168.168", "2a0d:2a00:1::"};
  for (const auto& c : cases) {
    h.opt.system_dns = c.system_dns;
    h.opt.router = c.router;
    st.captive_until = c.captive ? h.now() + 60s : WallTime{};
    auto o = firewallOptions(h, st);
    EXPECT_TRUE(o.block_dot && o.block_doh);
    EXPECT_EQ(o.force_dns, c.force);
    EXPECT_EQ(o.captive, c.open);
    EXPECT_EQ(o.upstreams, h.opt.upstream_addrs);
    EXPECT_EQ(o.dir, h.opt.dir);
  }
  // The window closes at its end, not later.
  st.captive_until = h.now() + 60s;
  h.clk.Advance(60s);
  EXPECT_FALSE(firewallOptions(h, st).captive);
}

TEST_F(FirewallGuard, AppliedRulesAreCheckedAndPutBackWithOneEvent) {
  EXPECT_EQ(run(false), (std::vector<std::string>{"firewall-apply dot doh dns"}));
  EXPECT_TRUE(st.firewall_on);
  EXPECT_FALSE(h.issues["firewall-off"]);

  // Intact: only the check runs.
  h.fp.firewall.active = true;
  EXPECT_EQ(run(true), (std::vector<std::string>{"firewall-active dns"}));
  EXPECT_TRUE(h.events.empty());

  // Gone: put back and reported, once per repair.
  h.fp.firewall.active = false;
  EXPECT_EQ(run(true), (std::vector<std::string>{"firewall-active dns", "firewall-apply dot doh dns"}));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0], (testing::Finding{"bypass", "firewall",
                                           "Vigrel's firewall rules had been removed. Vigrel put them back."}));

  // A rebuild for a captive window is no finding, even with the rules gone.
  st.captive_until = h.now() + 60s;
  EXPECT_EQ(run(false), (std::vector<std::string>{"firewall-apply dot doh dns captive"}));
  EXPECT_EQ(h.events.size(), 1u);
}

TEST_F(FirewallGuard, FailedApplyIsRetriedWithoutEvent) {
  h.fp.firewall.apply_result = Failf("nft is not installed");
  run(false);
  EXPECT_FALSE(st.firewall_on);
  EXPECT_TRUE(h.issues["firewall-off"]);
  EXPECT_EQ(logs.Count("firewall: nft is not installed"), 1);

  // Not believed in place: the check applies at once, and success after a
  // failure reports nothing.
  h.fp.firewall.apply_result = Ok();
  EXPECT_EQ(run(true), (std::vector<std::string>{"firewall-apply dot doh dns"}));
  EXPECT_TRUE(st.firewall_on);
  EXPECT_FALSE(h.issues["firewall-off"]);
  EXPECT_TRUE(h.events.empty());
}

TEST_F(FirewallGuard, FeatureOffRemovesTheGroupAndOnBringsItBackQuietly) {
  run(false);
  h.features["firewall"] = false;
  EXPECT_EQ(run(true), (std::vector<std::string>{"firewall-remove"}));
  EXPECT_FALSE(st.firewall_on);
  EXPECT_TRUE(run(true).empty());  // nothing left to remove
  h.features["firewall"] = true;
  EXPECT_EQ(run(true), (std::vector<std::string>{"firewall-apply dot doh dns"}));
  EXPECT_TRUE(h.events.empty());
}

// A group an earlier run left goes at this run's first call with the
// feature off, though this run never applied one.
TEST_F(FirewallGuard, FeatureOffAtStartRemovesALeftoverGroup) {
  h.features["firewall"] = false;
  EXPECT_EQ(run(false), (std::vector<std::string>{"firewall-remove"}));
  EXPECT_TRUE(run(true).empty());
}

}  // namespace
}  // namespace vigrel::guards
