/*
 * Checks how text becomes DNS server addresses: tables of input and expected output go through
 * ParseAddr with FormatAddr and through usable, and whole lists go through splitServers and
 * appendServers. Expected strings are in canonical form, because duplicates are found only when
 * two spellings of one address end up the same. A null expectation means the input must be
 * refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/netaddr.h"

namespace vigrel::platform {
namespace {

using ::testing::ElementsAre;

TEST(ParseAddr, CanonicalForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not an address
  };
  const Case cases[] = {
      {"192.168.1.1", "192.168.1.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%", nullptr},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::1", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" must stand for a zero group
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {":1", nullptr},
      {"", nullptr},
      {"host.example", nullptr},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    if (!c.want) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(FormatAddr(*a), c.want) << c.in;
  }
}

TEST(Usable, KeepsAddressesThatCanServeDns) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" 192.168.1.1 ", "192.168.1.1"},
      {"[fe80::1]", "fe80::1"},
      {"[[fe80::1%12]]", "fe80::1%12"},
      {"169.254.1.1", "169.254.1.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"127.0.0.53", nullptr},
      {"::1", nullptr},
      {"::ffff:127.0.0.1", nullptr},
      {"0.0.0.0", nullptr},
      {"::", nullptr},
      {"224.0.0.251", nullptr},
      {"ff02::fb", nullptr},
      {"dns.example", nullptr},
  };
  for (const auto& c : cases) {
    auto u = usable(c.in);
    if (!c.want) {
      EXPECT_FALSE(u) << c.in;
    } else {
      ASSERT_TRUE(u) << c.in;
      EXPECT_EQ(*u, c.want);
    }
  }
}

TEST(SplitServers, SplitsFiltersAndDeduplicates) {
  EXPECT_THAT(splitServers("192.168.1.53 192.168.1.53,;0.0.0.0 [fe80::1]"), ElementsAre("192.168.1.53", "fe80::1"));
  EXPECT_THAT(splitServers(""), ElementsAre());
  std::vector<std::string> list = {"1.1.1.1"};
  appendServers(list, {"2001:0db8::1", "1.1.1.1", "2001:db8::1"});
  EXPECT_THAT(list, ElementsAre("1.1.1.1", "2001:db8::1"));
}

}  // namespace
}  // namespace vigrel::platform
