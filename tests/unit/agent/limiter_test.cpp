#include <gtest/gtest.h>

#include "agent/limiter.h"
#include "core/findings.h"

using namespace vigrel;
using namespace vigrel::agent;
using namespace std::chrono;

namespace {

const WallTime T0 = WallTime{} + seconds(1760000000);

Block blk(std::string host, std::string cat, WallTime at, std::string client = "") {
  Block b;
  b.at = at;
  b.host = std::move(host);
  b.category = std::move(cat);
  b.reason = "r";
  b.client = std::move(client);
  return b;
}

TEST(Limiter, RepeatsByKeyAndWindow) {
  Limiter lim;
  struct Step {
    Block b;
    bool admit;
  } steps[] = {
      {blk("a.example", "adult", T0), true},
      {blk("a.example", "adult", T0 + 59s), false},          // repeat
      {blk("a.example", "adult", T0 + 61s), true},           // window passed
      {blk("a.example", "adult", T0 + 62s, "10.0.0.2"), true},  // other client, other key
      {blk("a.example", "gambling", T0 + 62s), true},        // other category
      {blk("a.example", "adult", T0 + 30s), true},           // older than the last: not a repeat
      {blk("policy", "tamper", T0), true},
      {blk("policy", "tamper", T0 + 1s), true},              // tamper never a repeat
      {blk("system-dns", "bypass", T0), true},
      {blk("system-dns", "bypass", T0 + 9min), false},       // 10-minute window
      {blk("system-dns", "bypass", T0 + 10min + 1s), true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(lim.Admit(steps[i].b).admit, steps[i].admit) << "step " << i;
  }
}

TEST(Limiter, RepeatedBypassAttemptsRaiseOneAlertPerHour) {
  Limiter lim;
  int alerts = 0;
  for (int i = 0; i < 6; ++i) {
    auto out = lim.Admit(blk("dns.google", "bypass", T0 + seconds(61 * i), "192.168.1.5"));
    EXPECT_TRUE(out.admit);
    if (out.alert) {
      ++alerts;
      EXPECT_EQ(i, 4);
      EXPECT_EQ(out.alert->category, "tamper");
      EXPECT_EQ(out.alert->client, "192.168.1.5");
      EXPECT_EQ(out.alert->reason,
                "Repeated attempts to reach dns.google, a service that would get around Vigrel: 5 in the last 10 minutes.");
    }
  }
  EXPECT_EQ(alerts, 1);
  // Attempts spread wider than 10 minutes never add up to five.
  Limiter slow;
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(slow.Admit(blk("vpn.example", "vpn", T0 + minutes(3 * i))).alert);
  // An hour and a bit later, the next burst alerts again.
  for (int i = 0; i < 5; ++i) {
    auto out = lim.Admit(blk("dns.google", "bypass", T0 + 2h + seconds(61 * i), "192.168.1.5"));
    if (i == 4) {
      EXPECT_TRUE(out.alert);
    }
  }
}

TEST(Limiter, HourlyBudgetSparesTamper) {
  Limiter lim;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(lim.Admit(blk("h" + std::to_string(i) + ".example", "adult", T0 + seconds(i))).admit);
  EXPECT_FALSE(lim.Admit(blk("h600.example", "adult", T0 + 601s)).admit);
  EXPECT_TRUE(lim.Admit(blk("config", "tamper", T0 + 602s)).admit);
  EXPECT_TRUE(lim.Admit(blk("h601.example", "adult", T0 + 1h + 1s)).admit);  // new window
  // A clock set back by more than an hour opens a new window too.
  Limiter back;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(back.Admit(blk("x" + std::to_string(i), "adult", T0)).admit);
  EXPECT_TRUE(back.Admit(blk("y", "adult", T0 - 2h)).admit);
}

TEST(Limiter, PrunesAboveFiveThousandKeys) {
  Limiter lim;
  // Spread over several budget windows so every record is admitted.
  for (int i = 0; i <= 5000; ++i) {
    lim.Admit(blk("p" + std::to_string(i), "adult", T0 + hours(i / 500) + seconds(i % 500)));
  }
  EXPECT_LT(lim.Keys(), 1000u);
}

}  // namespace

namespace {

TEST(Limiter, FloodOfMadeUpSubdomainsStaysBoundedAndAlertsOncePerService) {
  Limiter lim;
  int alerts = 0;
  // 200,000 names of one VPN service, 20 a second for almost three hours.
  for (int i = 0; i < 200'000; ++i) {
    auto out = lim.Admit(blk("r" + std::to_string(i) + ".nordvpn.com", "vpn", T0 + milliseconds(50) * i));
    if (out.alert) {
      ++alerts;
      EXPECT_EQ(out.alert->host, "nordvpn.com");
    }
  }
  EXPECT_LE(alerts, 3);  // one per service per hour
  EXPECT_GE(alerts, 2);
  auto s = lim.TableSizes();
  EXPECT_LE(s.attempts, Limiter::kMaxServices);
  EXPECT_LE(s.alerted, Limiter::kMaxServices);
  EXPECT_LE(s.repeats, Limiter::kMaxKeys);
}

TEST(Limiter, ManyServicesAreCappedInTablesAndInUrgentAlerts) {
  Limiter lim;
  int alerts = 0;
  // 300 services tried five times each within ten minutes: one window.
  for (int round = 0; round < 5; ++round) {
    for (int s = 0; s < 300; ++s) {
      auto out = lim.Admit(blk("x.vpn" + std::to_string(s) + ".example", "vpn", T0 + seconds(round * 60 + s / 10)));
      alerts += out.alert ? 1 : 0;
    }
  }
  EXPECT_EQ(alerts, Limiter::kMaxAlertsPerWindow);
  // Distinct made-up services never grow the tables past their bound.
  for (int i = 0; i < 20'000; ++i) lim.Admit(blk("nordvpn-" + std::to_string(i) + ".example", "vpn", T0 + 11min));
  auto s = lim.TableSizes();
  EXPECT_LE(s.attempts, Limiter::kMaxServices);
  EXPECT_LE(s.alerted, Limiter::kMaxServices);
}

TEST(Limiter, ExhaustedBudgetIsReportedOncePerWindow) {
  Limiter lim;
  int notes = 0;
  for (int i = 0; i < 700; ++i) {
    auto out = lim.Admit(blk("h" + std::to_string(i) + ".example", "adult", T0 + seconds(i)));
    EXPECT_EQ(out.admit, i < Limiter::kBudget) << i;
    if (out.budget) {
      ++notes;
      EXPECT_EQ(i, Limiter::kBudget);
      EXPECT_EQ(out.budget->category, "tamper");
      EXPECT_EQ(out.budget->host, finding::kBudget);
      EXPECT_NE(out.budget->reason.find("not recorded"), std::string::npos);
    }
  }
  EXPECT_EQ(notes, 1);
  // The next window is counted afresh, and told again when it runs out.
  for (int i = 0; i <= Limiter::kBudget; ++i) {
    auto out = lim.Admit(blk("n" + std::to_string(i) + ".example", "adult", T0 + 2h + seconds(i)));
    notes += out.budget ? 1 : 0;
  }
  EXPECT_EQ(notes, 2);
}

}  // namespace
