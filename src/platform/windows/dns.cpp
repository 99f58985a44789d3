/*
 * Reads, changes and restores the adapters' DNS servers through PowerShell scripts, and separately
 * works out which servers the network itself offers. ApplyDNS merges the servers it finds into a
 * JSON record and returns it; the caller has to keep that text and pass it to the next call, or
 * the first servers seen are forgotten. DNSApplied repeats the same query to check the outcome.
 * NetworkDNS uses no script: it walks the running adapters, reads their DHCP values from the
 * registry and falls back to their gateways.
 */
#include <map>

#include "core/json.h"
#include "core/strings.h"
#include "platform/netaddr.h"
#include "platform/windows/system.h"

namespace vigrel::platform::windows {
namespace {

constexpr std::uint32_t kFirstAdapterBuffer = 15000;
constexpr int kAdapterCalls = 3;
constexpr std::uint32_t kIfOperStatusUp = 1;
constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
constexpr std::uint16_t kAfInet = 2;
constexpr std::uint16_t kAfInet6 = 23;

using Record = dnsRecord;

// A null gives a default entry, but a wrong type is an error that fails the whole list, so
// ApplyDNS does not act on a partial picture.
Result<adapterDNS> readEntry(const Json& v) {
  adapterDNS e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Failf("json: cannot unmarshal {} into adapter DNS entry", v.type_name());
  if (auto st = ReadInt(v, "InterfaceIndex", e.Index); !st) return Fail(st.error());
  if (auto st = ReadInt(v, "AddressFamily", e.Family); !st) return Fail(st.error());
  if (auto st = ReadStrings(v, "ServerAddresses", e.Servers); !st) return Fail(st.error());
  return e;
}

// Callers pass the first server of a list: further servers after the loopback address do not
// matter.
bool pointsAtAgent(const std::string& first) { return first == "127.0.0.1" || first == "::1"; }

}  // namespace

// Malformed text gives an empty record, not the part read so far. Inside a valid object, a null
// list becomes an empty one and a null server an empty string.
Record parseRecord(std::string_view previous) {
  Record rec;
  auto j = ParseJSON(previous);
  if (!j || !j->is_object()) return {};
  for (auto it = j->begin(); it != j->end(); ++it) {
    std::vector<std::string> servers;
    if (it.value().is_array()) {
      for (const auto& s : it.value()) {
        if (s.is_null()) {
          servers.emplace_back();
        } else if (s.is_string()) {
          servers.push_back(s.get<std::string>());
        } else {
          return {};
        }
      }
    } else if (!it.value().is_null()) {
      return {};
    }
    rec[it.key()] = std::move(servers);
  }
  return rec;
}

std::string writeRecord(const Record& rec) {
  Json obj = Json::object();
  for (const auto& [k, v] : rec) obj[k] = v;  // std::map: sorted keys
  return EncodeJSON(obj);
}

namespace {

std::uint16_t le16(const std::string& b, std::size_t at) {
  // The bytes go through unsigned char so that values from 0x80 up are not sign-extended. Bytes 17
  // 00 (hex) give 23, the IPv6 family.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// A gateway's socket address as text: IPv4 needs the 16-byte form, IPv6
// the 28-byte one.
std::optional<std::string> gatewayText(const SockAddr& sa) {
  const std::string& b = sa.bytes;
  if (b.size() < 2) return std::nullopt;
  IPAddr a;
  std::uint16_t family = le16(b, 0);
  if (family == kAfInet && b.size() >= 16) {
    // The IPv4 address follows the 2-byte family and the 2-byte port.
    for (int i = 0; i < 4; ++i) a.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[4 + static_cast<std::size_t>(i)]);
  } else if (family == kAfInet6 && b.size() >= 28) {
    a.v6 = true;
    // In the IPv6 form 4 bytes of flow information come before the address as well, hence offset
    // 8.
    for (int i = 0; i < 16; ++i) a.b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[8 + static_cast<std::size_t>(i)]);
  } else {
    return std::nullopt;
  }
  return FormatAddr(a);
}

// A registry string; a value of another type counts as absent.
std::optional<std::string> regString(WinApi& api, std::string_view key, std::string_view name) {
  RegValue v;
  if (api.RegGet(Hive::LocalMachine, std::string(key), std::string(name), v) != kSuccess) return std::nullopt;
  if (v.type != RegType::String && v.type != RegType::ExpandString) return std::nullopt;
  return v.text;
}

}  // namespace

Result<std::vector<adapterDNS>> parseCurrent(std::string_view output) {
  std::string_view text = TrimSpace(output);
  std::vector<adapterDNS> out;
  if (text.empty()) return out;
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  // As with connections, one entry may arrive as a bare object instead of a list.
  if (text.front() == '{') {
    auto e = readEntry(*j);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
    return out;
  }
  if (j->is_null()) return out;
  if (!j->is_array()) return Failf("json: cannot unmarshal {} into adapter DNS list", j->type_name());
  for (const auto& v : *j) {
    auto e = readEntry(v);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

Result<std::vector<adapterDNS>> WindowsDNS::current() {
  auto r = run_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kCurrentScript)));
  if (!r.ok()) return Fail(r.status.error());
  return parseCurrent(r.output);
}

ApplyResult WindowsDNS::ApplyDNS(const std::string& previous) {
  auto entries = current();
  // Every failure hands back the previous record unchanged, so servers remembered earlier are not
  // lost.
  if (!entries) return {previous, Fail(entries.error())};
  Record rec = parseRecord(previous);
  bool change = false;
  for (const auto& e : *entries) {
    // Skipped so that the loopback address is not recorded as an adapter's original server.
    if (!e.Servers.empty() && pointsAtAgent(e.Servers.front())) continue;
    change = true;
    // The first servers seen are the ones to remember: later ones may
    // already be someone else's change.
    rec.emplace(fmt::format("{}/{}", e.Index, e.Family), e.Servers);
  }
  // When each adapter already points at the loopback address, a repeated call only queries and
  // runs no apply script.
  if (change) {
    auto r = run_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kApplyScript)));
    if (!r.ok()) return {previous, Fail(r.status.error())};
  }
  return {writeRecord(rec), Ok()};
}

// A failed query counts as not applied; a query that lists no adapters counts as applied.
bool WindowsDNS::DNSApplied() {
  auto entries = current();
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.Servers.empty()) {
      if (e.Family != 2) continue;  // an IPv6 side without servers asks nobody
      return false;
    }
    if (!pointsAtAgent(e.Servers.front())) return false;
  }
  return true;
}

Status WindowsDNS::RestoreDNS(const std::string&) {
  auto r = run_.Run(std::string(kPowerShell), PowerShellArgs(std::string(kRestoreScript)));
  if (!r.ok()) return Fail(r.status.error());
  return Ok();
}

std::vector<adapter> WindowsDNS::upAdapters() {
  std::uint32_t size = kFirstAdapterBuffer;
  std::vector<AdapterEntry> entries;
  // Starting with the overflow code lets the loop make its first call. It stops on success, on
  // another error or after the third overflow; the last two give no adapters.
  Code c = kBufferOverflow;
  for (int call = 0; call < kAdapterCalls && c == kBufferOverflow; ++call) {
    // Drops whatever an earlier attempt left, so no adapter is listed twice.
    entries.clear();
    c = api_.AdapterAddresses(size, entries);
  }
  if (c != kSuccess) return {};
  std::vector<adapter> out;
  for (const auto& e : entries) {
    if (e.oper_status != kIfOperStatusUp || e.if_type == kIfTypeSoftwareLoopback) continue;
    adapter a;
    a.guid = e.name;
    for (const auto& g : e.gateways) {
      if (auto t = gatewayText(g)) a.gateways.push_back(std::move(*t));
    }
    out.push_back(std::move(a));
  }
  return out;
}

Network WindowsDNS::NetworkDNS() {
  Network net;
  std::vector<std::string> gateways;
  for (const auto& a : upAdapters()) {
    for (std::string_view base : {kTcpipInterfaces, kTcpip6Interfaces}) {
      // The adapter's name is also the name of its registry key, looked up under both the IPv4 and
      // the IPv6 branch.
      const std::string key = std::string(base) + "\\" + a.guid;
      if (auto servers = regString(api_, key, "DhcpNameServer")) appendServers(net.servers, splitServers(*servers));
      if (auto domain = regString(api_, key, "DhcpDomain")) {
        std::string_view d = TrimSpace(*domain);
        if (!d.empty()) net.search_domains.emplace_back(d);
      }
    }
    // Kept apart from the DHCP servers: gateways are used only when no adapter supplied a server,
    // because a home router usually answers DNS too.
    appendServers(gateways, a.gateways);
  }
  if (net.servers.empty()) net.servers = std::move(gateways);
  return net;
}

}  // namespace vigrel::platform::windows
