/*
 * Checks how WindowsDNS reads, replaces and resets the DNS servers of the adapters, and how it
 * finds the servers the network itself offers. Changes go through PowerShell: one script prints
 * the present servers as JSON, parseCurrent reads them, and ApplyDNS merges them into a record
 * that the caller gets back and passes in again next time. The network's own servers come from the
 * adapter list and the registry instead. A scripted runner and a fake Windows API stand in for the
 * system.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/windows/system.h"
#include "unit/platform/fakes.h"

namespace vigrel::platform::windows {
namespace {

using fake::Call;
using fake::FakeWinApi;
using fake::ScriptedRunner;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kPS = "powershell.exe";

std::vector<std::string> psArgs(std::string_view script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
}

// A raw IPv4 socket address: family 2, then the four address bytes from offset 4. A len below 16
// gives a truncated one.
SockAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::size_t len = 16) {
  std::string s(len, '\0');
  s[0] = 2;
  s[4] = static_cast<char>(a), s[5] = static_cast<char>(b), s[6] = static_cast<char>(c), s[7] = static_cast<char>(d);
  return {s};
}

// The IPv6 form, family 23 with the address from offset 8. Bytes left out stay zero, and those
// beyond len are dropped, so that a short buffer is not written past its end.
SockAddr v6(std::initializer_list<std::uint8_t> addr, std::size_t len = 28) {
  std::string s(len, '\0');
  s[0] = 23;
  std::size_t i = 8;
  for (auto b : addr) {
    if (i < s.size()) s[i] = static_cast<char>(b);
    ++i;
  }
  return {s};
}

class DnsTest : public ::testing::Test {
 protected:
  // PowerShell answers the reading script with `current_json` and the
  // others with `apply_result`.
  void SetUp() override {
    // The handler reads the fixture's fields at the time of each call, so a test may change the
    // answers between two calls on the same dns.
    run.handler = [this](const std::string& name, const std::vector<std::string>& args) {
      if (args.size() == 6 && args[5] == kCurrentScript) {
        if (!current_ok) return ScriptedRunner::Failure(name, args, 1, "Get-NetAdapter : not available");
        return RunResult{current_json, Ok()};
      }
      return apply_result;
    };
  }
  int scriptRuns(std::string_view script) const {
    int n = 0;
    for (const auto& c : run.calls) n += c == Call{kPS, psArgs(script)};
    return n;
  }

  FakeWinApi api;
  ScriptedRunner run;
  WindowsDNS dns{api, run};
  std::string current_json;
  bool current_ok = true;
  RunResult apply_result{"", Ok()};
};

// The other tests compare with these same constants and would pass whatever the text said; this
// one pins the text itself.
TEST(DnsScripts, AreExactlyTheTextPowerShellGets) {
  // The inner @() keeps ServerAddresses a JSON array even for a single server; parseCurrent
  // rejects a plain string there.
  EXPECT_EQ(kCurrentScript,
            "$up = (Get-NetAdapter | Where-Object Status -eq 'Up').ifIndex\n"
            "Get-DnsClientServerAddress | Where-Object { $up -contains $_.InterfaceIndex } |\n"
            "  Select-Object InterfaceIndex, AddressFamily, @{n='ServerAddresses';e={@($_.ServerAddresses)}} | "
            "ConvertTo-Json -Compress");
  EXPECT_EQ(kApplyScript,
            "Get-NetAdapter | Where-Object Status -eq 'Up' | ForEach-Object {\n"
            "  Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex -ServerAddresses ('127.0.0.1','::1') }\n"
            "Clear-DnsClientCache");
  // Unlike the apply script, this one takes adapters that are down as well, so one switched off
  // since then is reset too.
  EXPECT_EQ(kRestoreScript,
            "Get-NetAdapter | ForEach-Object { Set-DnsClientServerAddress -InterfaceIndex $_.ifIndex "
            "-ResetServerAddresses }\nClear-DnsClientCache");
}

TEST(ParseCurrent, EmptyOneObjectOrArray) {
  struct Case {
    const char* out;
    std::size_t entries;
  };
  const Case cases[] = {
      {"", 0},
      {" \r\n", 0},
      {"null", 0},
      {"{\"InterfaceIndex\":12,\"AddressFamily\":2,\"ServerAddresses\":[\"1.1.1.1\"]}\r\n", 1},
      {"[{\"InterfaceIndex\":12,\"AddressFamily\":2,\"ServerAddresses\":[]},"
       "{\"InterfaceIndex\":12,\"AddressFamily\":23,\"ServerAddresses\":[\"fe80::1\",\"::1\"]}]",
       2},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    auto r = parseCurrent(c.out);
    ASSERT_TRUE(r) << c.out << ": " << r.error().message();
    EXPECT_EQ(r->size(), c.entries) << c.out;
  }
  auto one = parseCurrent("{\"interfaceindex\":7,\"AddressFamily\":23,\"ServerAddresses\":[\"a\",\"b\"]}");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0].Index, 7);
  EXPECT_EQ((*one)[0].Family, 23);
  EXPECT_THAT((*one)[0].Servers, ElementsAre("a", "b"));
}

TEST(ParseCurrent, NullFieldsKeepTheirDefaults) {
  // A null element still counts as an entry, with index 0, so two come back.
  auto r = parseCurrent("[{\"InterfaceIndex\":3,\"AddressFamily\":null,\"ServerAddresses\":null},null]");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Index, 3);
  EXPECT_EQ((*r)[0].Family, 0);
  EXPECT_THAT((*r)[0].Servers, IsEmpty());
  EXPECT_EQ((*r)[1].Index, 0);
}

TEST(ParseCurrent, MalformedOutputIsAnError) {
  // Some of these are valid JSON and still wrong: a fractional index, a server list given as a
  // plain string, and entries that are not objects.
  for (const char* out : {"{", "[{\"InterfaceIndex\":1}", "WARNING: something", "{\"InterfaceIndex\":1.5}",
                          "[{\"ServerAddresses\":\"1.1.1.1\"}]", "[5]", "\"text\"", "{} trailing"}) {
    EXPECT_FALSE(parseCurrent(out)) << out;
  }
}

TEST_F(DnsTest, CurrentRunsTheReadingScriptWithTheSixArguments) {
  current_json = "[]";
  ASSERT_TRUE(dns.current());
  EXPECT_EQ(run.calls, (std::vector<Call>{{kPS, psArgs(kCurrentScript)}}));
  current_ok = false;
  auto r = dns.current();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("powershell.exe -NoProfile"));
}

TEST_F(DnsTest, ApplyMergesTheRecordWithoutOverwritingAndSortsKeys) {
  current_json =
      "[{\"InterfaceIndex\":12,\"AddressFamily\":2,\"ServerAddresses\":[\"192.168.1.1\"]},"
      "{\"InterfaceIndex\":12,\"AddressFamily\":23,\"ServerAddresses\":[]},"
      "{\"InterfaceIndex\":7,\"AddressFamily\":2,\"ServerAddresses\":[\"127.0.0.1\",\"8.8.8.8\"]},"
      "{\"InterfaceIndex\":9,\"AddressFamily\":2,\"ServerAddresses\":[\"8.8.8.8\",\"127.0.0.1\"]}]";
  auto r = dns.ApplyDNS("{\"12/2\":[\"9.9.9.9\"],\"3/2\":[\"1.0.0.1\"]}");
  ASSERT_TRUE(r.status);
  // Keys sort as text, not as numbers, hence 12/23 before 3/2.
  EXPECT_EQ(r.record, "{\"12/2\":[\"9.9.9.9\"],\"12/23\":[],\"3/2\":[\"1.0.0.1\"],\"9/2\":[\"8.8.8.8\",\"127.0.0.1\"]}");
  EXPECT_EQ(scriptRuns(kApplyScript), 1);
}

TEST_F(DnsTest, ApplyTwiceRemembersTheFirstServersOnly) {
  current_json = "{\"InterfaceIndex\":4,\"AddressFamily\":2,\"ServerAddresses\":[\"10.0.0.1\"]}";
  auto first = dns.ApplyDNS("");
  ASSERT_TRUE(first.status);
  current_json = "{\"InterfaceIndex\":4,\"AddressFamily\":2,\"ServerAddresses\":[\"6.6.6.6\"]}";
  auto second = dns.ApplyDNS(first.record);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.record, "{\"4/2\":[\"10.0.0.1\"]}");
  EXPECT_EQ(scriptRuns(kApplyScript), 2);
}

TEST_F(DnsTest, ApplyRunsNoScriptWhenNothingNeedsChanging) {
  // The second case has ::1 under family 2: loopback of either kind counts as already set.
  for (const char* json : {"", "[{\"InterfaceIndex\":4,\"AddressFamily\":2,\"ServerAddresses\":[\"::1\"]}]"}) {
    current_json = json;
    run.calls.clear();
    auto r = dns.ApplyDNS("{ \"b\": [\"x\"], \"a\": [] }");
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.record, "{\"a\":[],\"b\":[\"x\"]}");  // the same record, rewritten
    EXPECT_EQ(run.calls.size(), 1u) << json;
  }
}

TEST_F(DnsTest, ApplyTreatsAMalformedRecordAsEmpty) {
  current_json = "{\"InterfaceIndex\":4,\"AddressFamily\":2,\"ServerAddresses\":[]}";
  for (const char* previous : {"", "garbage", "[1]", "{\"a\":5}", "{\"a\":[1]}", "null"}) {
    auto r = dns.ApplyDNS(previous);
    ASSERT_TRUE(r.status) << previous;
    EXPECT_EQ(r.record, "{\"4/2\":[]}") << previous;
  }
}

TEST_F(DnsTest, ApplyNeverLosesTheRecord) {
  // The record is malformed on purpose: any rewriting would show, so on failure it must come back
  // byte for byte.
  const std::string previous = "{\"1/2\":[\"x\"],bad";
  current_ok = false;
  auto r = dns.ApplyDNS(previous);
  EXPECT_FALSE(r.status);
  EXPECT_EQ(r.record, previous);

  current_ok = true;
  current_json = "{\"InterfaceIndex\":4,\"AddressFamily\":2,\"ServerAddresses\":[]}";
  apply_result = ScriptedRunner::Failure(kPS, psArgs(kApplyScript), 1, "Access denied");
  r = dns.ApplyDNS(previous);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.record, previous);
  EXPECT_THAT(r.status.error().message(), ::testing::EndsWith("exit status 1 Access denied"));
}

TEST_F(DnsTest, DNSAppliedLooksAtTheFirstServerOfEachEntry) {
  struct Case {
    const char* json;
    bool want;
  };
  const Case cases[] = {
      {"", true},
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":2,\"ServerAddresses\":[\"127.0.0.1\",\"8.8.8.8\"]}]", true},
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":2,\"ServerAddresses\":[\"8.8.8.8\",\"127.0.0.1\"]}]", false},
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":23,\"ServerAddresses\":[]}]", true},
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":6,\"ServerAddresses\":[]}]", true},  // not IPv4: like IPv6
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":2,\"ServerAddresses\":[]}]", false},
      {"[{\"InterfaceIndex\":1,\"AddressFamily\":23,\"ServerAddresses\":[\"::1\"]},"
       "{\"InterfaceIndex\":1,\"AddressFamily\":2,\"ServerAddresses\":[\"127.0.0.2\"]}]",
       false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    current_json = c.json;
    EXPECT_EQ(dns.DNSApplied(), c.want) << c.json;
  }
  current_ok = false;
  EXPECT_FALSE(dns.DNSApplied());
}

TEST_F(DnsTest, RestoreResetsEveryAdapterAndReturnsTheRunnersError) {
  // The record has no effect on the call: the reset script is the only one run, and no server from
  // the record is passed to it.
  EXPECT_TRUE(dns.RestoreDNS("{\"1/2\":[\"x\"]}"));
  EXPECT_EQ(run.calls, (std::vector<Call>{{kPS, psArgs(kRestoreScript)}}));
  apply_result = ScriptedRunner::Failure(kPS, psArgs(kRestoreScript), 1, "no");
  EXPECT_FALSE(dns.RestoreDNS(""));
}

TEST_F(DnsTest, UpAdaptersGrowsTheBufferAtMostThreeCalls) {
  api.adapters = {{"{A}", 1, 6, {v4(192, 168, 1, 1)}}};
  // These are the sizes the fake asks for, call by call. The first offer of 15000 is too small;
  // the second takes the 20000 asked for and succeeds.
  api.needs = {20000, 20000};
  EXPECT_EQ(dns.upAdapters().size(), 1u);
  EXPECT_THAT(api.sizes_offered, ElementsAre(15000u, 20000u));

  api.sizes_offered.clear();
  // The need grows with each call, so the third offer of 30000 falls short of 40000, and the
  // method gives up with an empty list.
  api.needs = {20000, 30000, 40000, 50000};
  EXPECT_THAT(dns.upAdapters(), IsEmpty());
  EXPECT_THAT(api.sizes_offered, ElementsAre(15000u, 20000u, 30000u));

  api.sizes_offered.clear();
  api.adapters_code = kAccessDenied;
  EXPECT_THAT(dns.upAdapters(), IsEmpty());
  EXPECT_EQ(api.sizes_offered.size(), 1u);
}

TEST_F(DnsTest, UpAdaptersKeepsActiveNonLoopbackAdaptersAndWellFormedGateways) {
  // Of the gateways of {UP}, the 15-byte IPv4, the 27-byte IPv6 and the 2-byte address are too
  // short and are dropped. Status 2 rules out {DOWN}, and type 24 {LOOPBACK}.
  api.adapters = {
      {"{UP}", 1, 71,
       {v4(192, 168, 1, 1), v4(10, 0, 0, 1, 15), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
        v6({0x20, 0x01, 0x0d, 0xb8}, 27), {std::string("\x11\x00", 2)}}},
      {"{DOWN}", 2, 6, {v4(1, 1, 1, 1)}},
      {"{LOOPBACK}", 1, 24, {}},
  };
  auto up = dns.upAdapters();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].guid, "{UP}");
  EXPECT_THAT(up[0].gateways, ElementsAre("192.168.1.1", "fe80::1"));
}

class NetworkDnsTest : public DnsTest {
 protected:
  std::string v4key(const std::string& guid) { return std::string(kTcpipInterfaces) + "\\" + guid; }
  std::string v6key(const std::string& guid) { return std::string(kTcpip6Interfaces) + "\\" + guid; }
};

TEST_F(NetworkDnsTest, DhcpServersAreSplitFilteredAndDeduplicated) {
  api.adapters = {{"{A}", 1, 6, {v4(192, 168, 1, 1)}}};
  // Spaces, commas and semicolons all separate, brackets come off, and the loopback and zero
  // addresses are dropped along with the repeat.
  api.SetString(v4key("{A}"), "DhcpNameServer", "192.168.1.53 192.168.1.53,127.0.0.1;0.0.0.0 [fe80::53]");
  api.SetString(v6key("{A}"), "DhcpNameServer", "fe80::53 2001:DB8::1");
  auto net = dns.NetworkDNS();
  EXPECT_THAT(net.servers, ElementsAre("192.168.1.53", "fe80::53", "2001:db8::1"));  // the gateway is not used
}

TEST_F(NetworkDnsTest, SearchDomainsKeepDuplicatesAndSkipBlanks) {
  api.adapters = {{"{A}", 1, 6, {}}, {"{B}", 1, 6, {}}, {"{C}", 1, 6, {}}};
  api.SetString(v4key("{A}"), "DhcpDomain", " home.lan ");
  api.SetString(v6key("{A}"), "DhcpDomain", "v6.lan");
  api.SetString(v4key("{B}"), "DhcpDomain", "home.lan");
  api.SetString(v4key("{C}"), "DhcpDomain", "   ");
  EXPECT_THAT(dns.NetworkDNS().search_domains, ElementsAre("home.lan", "v6.lan", "home.lan"));
}

TEST_F(NetworkDnsTest, ValuesOfAnotherTypeCountAsAbsent) {
  api.adapters = {{"{A}", 1, 6, {v4(10, 1, 1, 1)}}};
  RegValue dword;
  dword.type = RegType::Dword;
  dword.number = 0x08080808;
  api.SetValue(v4key("{A}"), "DhcpNameServer", dword);
  RegValue multi;
  multi.type = RegType::MultiString;
  multi.texts = {"corp.example"};
  api.SetValue(v4key("{A}"), "DhcpDomain", multi);
  // An expandable string counts as text, whereas the number and the list of strings above are
  // ignored.
  RegValue expand;
  expand.type = RegType::ExpandString;
  expand.text = "9.9.9.9";
  api.SetValue(v6key("{A}"), "DhcpNameServer", expand);
  auto net = dns.NetworkDNS();
  EXPECT_THAT(net.servers, ElementsAre("9.9.9.9"));
  EXPECT_THAT(net.search_domains, IsEmpty());
}

TEST_F(NetworkDnsTest, GatewaysStandInWhenDhcpGaveNoServers) {
  api.adapters = {{"{A}", 1, 6, {v4(192, 168, 0, 1), v4(192, 168, 0, 1)}},
                  {"{B}", 1, 71, {v4(127, 0, 0, 1), v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9})}}};
  // A blank value counts as no servers, so the gateways are still used.
  api.SetString(v4key("{A}"), "DhcpNameServer", "  ");
  EXPECT_THAT(dns.NetworkDNS().servers, ElementsAre("192.168.0.1", "fe80::9"));

  api.adapters.clear();
  auto none = dns.NetworkDNS();
  EXPECT_THAT(none.servers, IsEmpty());
  EXPECT_THAT(none.search_domains, IsEmpty());
}

}  // namespace
}  // namespace vigrel::platform::windows
