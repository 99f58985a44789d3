#pragma once
// Shared pieces of the rules tests: a small rule list whose every entry a
// test can see, profile builders, and local times under a chosen zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "rules/list.h"
#include "rules/rules.h"

namespace vigrel::rules::testing {

// Entries chosen so that each step of classification has something to hit.
inline constexpr std::string_view kFixtureList = R"json({
  "about": "test list",
  "brands": [
    {"key": "paypal", "name": "PayPal", "domains": ["paypal.com"], "kind": "payments"},
    {"key": "visa", "name": "Visa", "domains": ["visa.com"], "kind": "payments", "lure": true},
    {"key": "microsoft", "name": "Microsoft", "domains": ["microsoft.com"], "kind": "tech"}
  ],
  "adult": ["porn", "sex([.-]|$)"],
  "gambling": ["casino"],
  "bypass": ["dns.example"],
  "vpn": {"about": "x", "brands": ["tunnelvpn", "hyper-vpn"], "domains": ["vpn.example", "onion.example"]},
  "safeSearch": {"search.example": "safe.search.example"},
  "exceptions": ["exempt.example"],
  "lures": ["login", "refund"],
  "lookalike": {"about": "x", "pairs": {"rn": "m", "cl": "d"}, "chars": {"0": "o", "1": "l", "i": "l"}},
  "categories": [{"id": "phishing"}, {"id": "malware"}, {"id": "newdomain"}, {"id": "nudify"},
                 {"id": "adult"}, {"id": "gambling"}, {"id": "social"}, {"id": "piracy"}],
  "presets": {
    "adult": {"label": "Adult", "allowlistOnly": false, "youtube": "off", "safeSearch": true,
              "modes": {"phishing": "block", "adult": "block"}, "windows": {}},
    "kid": {"label": "Kid", "allowlistOnly": true, "youtube": "approved", "safeSearch": true,
            "modes": {"social": "schedule"},
            "windows": {"social": [{"days": [1], "from": "16:00", "to": "17:00"}]}}
  },
  "keywords": {"nudify": ["undress"], "adult": ["ignored-by-adult-list"]},
  "lists": {"about": "not a list", "social": ["social.example", "sub.mixed.example"],
            "piracy": ["mixed.example", 7, "tld"], "nudify": ["undress.example"]},
  "youtube": {"about": "x", "hosts": ["video.example"], "moderate": "moderate.video.example",
              "strict": "strict.video.example"},
  "essentials": {"about": "x", "hosts": ["essential.example"], "starter": ["learn.example"]}
})json";

inline const Tables& Fixture() {
  static const Tables* t = [] {
    auto r = BuildTables(kFixtureList);
    if (!r) {
      ADD_FAILURE() << "fixture list: " << r.error().message();
      std::abort();
    }
    return r->release();
  }();
  return *t;
}

inline Profile WithModes(std::initializer_list<std::pair<const char*, const char*>> modes) {
  Profile p;
  for (const auto& [c, m] : modes) p.modes[c] = m;
  return p;
}

// Sets the process's zone for local-time tests and puts it back after.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The instant that is the given local civil time in the current zone.
inline WallTime LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&tm));
}

}  // namespace vigrel::rules::testing
