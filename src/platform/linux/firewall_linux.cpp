/*
 * Rejects selected outbound DNS traffic through one nftables table and tells whether that table is
 * still in place as built. rulesFor derives each rule both as text and as JSON from the same
 * options: Apply loads the text through nft, and Active lists the table and compares it with the
 * JSON. Active therefore has to be given the options that Apply had. The table itself is the only
 * record; the class remembers nothing about what it applied.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json.h"
#include "core/socket_mark.h"
#include "platform/firewall_rules.h"
#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

constexpr std::string_view kChain = "output";
constexpr std::string_view kSet4 = "doh4";
constexpr std::string_view kSet6 = "doh6";

// One rule as nft writes it and as `nft -j` reads it back.
struct NftRule {
  // The two forms must change together. If they differ, the rules still load but nftActive reports
  // them as absent.
  std::string text;
  Json expr;
};

Json match(std::string_view op, Json left, Json right) {
  return Json{{"match", {{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}}}};
}
Json payload(std::string_view proto, std::string_view field) {
  return Json{{"payload", {{"protocol", proto}, {"field", field}}}};
}

// Order counts twice. The accept for the agent's mark comes first so that its own packets leave
// the chain before any reject, and nftActive compares by position. With the three blocking options
// on and captive off there are 11 rules: 1, plus 5 for each protocol.
std::vector<NftRule> rulesFor(const RuleOptions& opts) {
  std::vector<NftRule> out;
  // The text pads the mark to eight hex digits, so 0x1f would read 0x0000001f, while the JSON form
  // holds it as a plain number.
  out.push_back({fmt::format("meta mark 0x{:08x} accept", kAgentSocketMark),
                 Json::array({match("==", Json{{"meta", {{"key", "mark"}}}}, kAgentSocketMark),
                              Json{{"accept", nullptr}}})});
  for (std::string_view proto : {"tcp", "udp"}) {
    const bool tcp = proto == "tcp";
    // A reset ends a TCP attempt at once; UDP gets port-unreachable.
    const std::string reject = tcp ? "reject with tcp reset" : "reject with icmpx port-unreachable";
    const Json rej = tcp ? Json{{"reject", {{"type", "tcp reset"}}}}
                         : Json{{"reject", {{"type", "icmpx"}, {"expr", "port-unreachable"}}}};
    auto dport = [&](int port) { return match("==", payload(proto, "dport"), port); };
    if (opts.block_dot) {
      out.push_back({fmt::format("{} dport 853 {}", proto, reject), Json::array({dport(853), rej})});
    }
    if (opts.block_doh) {
      // The sets named here are declared by nftRules under the same option. A rule naming an
      // undeclared set would make nft refuse the whole load.
      out.push_back({fmt::format("ip daddr @{} {} dport 443 {}", kSet4, proto, reject),
                     Json::array({match("==", payload("ip", "daddr"), fmt::format("@{}", kSet4)), dport(443), rej})});
      out.push_back({fmt::format("ip6 daddr @{} {} dport 443 {}", kSet6, proto, reject),
                     Json::array({match("==", payload("ip6", "daddr"), fmt::format("@{}", kSet6)), dport(443), rej})});
    }
    if (opts.force_dns && !opts.captive) {
      out.push_back({fmt::format("ip daddr != 127.0.0.0/8 {} dport 53 {}", proto, reject),
                     Json::array({match("!=", payload("ip", "daddr"), Json{{"prefix", {{"addr", "127.0.0.0"}, {"len", 8}}}}),
                                  dport(53), rej})});
      // IPv6 has a single loopback address, so no prefix is needed.
      out.push_back({fmt::format("ip6 daddr != ::1 {} dport 53 {}", proto, reject),
                     Json::array({match("!=", payload("ip6", "daddr"), "::1"), dport(53), rej})});
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return s;
}

// A set element as listed: an address, "addr/len", or "a-b".
std::string elementText(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (!e.is_object()) return "?";
  if (auto p = e.find("prefix"); p != e.end() && p->is_object()) {
    auto a = p->find("addr");
    auto l = p->find("len");
    if (a != p->end() && a->is_string() && l != p->end() && l->is_number_integer()) {
      return fmt::format("{}/{}", a->get<std::string>(), l->get<int>());
    }
  }
  if (auto r = e.find("range"); r != e.end() && r->is_array() && r->size() == 2 && (*r)[0].is_string() &&
                                (*r)[1].is_string()) {
    return (*r)[0].get<std::string>() + "-" + (*r)[1].get<std::string>();
  }
  return "?";
}

// nft may list elements in another order than they were given, so both sides are sorted; want is
// taken by value for that. A missing "elem" counts as an empty set. Duplicates matter, since the
// sorted lists must be equal in length too.
bool sameSet(const Json& set, std::string_view type, std::vector<std::string> want) {
  if (set.value("type", Json()) != Json(type)) return false;
  if (set.value("flags", Json()) != Json::array({"interval"})) return false;
  std::vector<std::string> got;
  if (auto el = set.find("elem"); el != set.end()) {
    if (!el->is_array()) return false;
    for (const auto& e : *el) got.push_back(elementText(e));
  }
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  return got == want;
}

}  // namespace

// The bare table line comes first because deleting a table that does not exist would fail the
// load.
std::string nftRules(const RuleOptions& opts) {
  const std::string t = fmt::format("inet {}", kNftTable);
  // Made, emptied and rebuilt in one transaction: never seen half-built,
  // and nothing of an older table (or a foreign addition) survives.
  std::string s = fmt::format("table {}\ndelete table {}\ntable {} {{\n", t, t, t);
  // The sets precede the chain, whose rules refer to them by name. Doubled braces are how fmt
  // writes a literal brace.
  if (opts.block_doh) {
    Targets tg = targets(ResolverLists());
    s += fmt::format("\tset {} {{\n\t\ttype ipv4_addr\n\t\tflags interval\n\t\telements = {{ {} }}\n\t}}\n", kSet4,
                     joined(tg.v4));
    s += fmt::format("\tset {} {{\n\t\ttype ipv6_addr\n\t\tflags interval\n\t\telements = {{ {} }}\n\t}}\n", kSet6,
                     joined(tg.v6));
  }
  // The policy accepts, so traffic that no rule rejects goes out as before.
  s += fmt::format("\tchain {} {{\n\t\ttype filter hook output priority 0; policy accept;\n", kChain);
  for (const auto& r : rulesFor(opts)) s += "\t\t" + r.text + "\n";
  s += "\t}\n}\n";
  return s;
}

// Strict by design of its checks: a foreign object, an altered value, a missing rule or an
// unreadable listing gives false. Handles are not compared, as they are not part of what was asked
// for.
bool nftActive(std::string_view json, const RuleOptions& opts) {
  auto doc = ParseJSON(json);
  if (!doc || !doc->is_object()) return false;
  auto list = doc->find("nftables");
  if (list == doc->end() || !list->is_array()) return false;
  const std::vector<NftRule> want = rulesFor(opts);
  std::size_t rule = 0, chains = 0, sets = 0, tables = 0;
  Targets tg = targets(ResolverLists());
  for (const auto& obj : *list) {
    // Each entry of the listing is an object with one key, its kind, such as "chain" or "rule".
    if (!obj.is_object() || obj.size() != 1) return false;
    // Named through the object's own iterator: a binding to items()'s
    // temporary proxy outlives what it refers to.
    const auto first = obj.begin();
    const std::string& kind = first.key();
    const Json& v = first.value();
    // Describes the nft output itself, not the table.
    if (kind == "metainfo") continue;
    if (!v.is_object()) return false;
    // A table entry has its own name under "name"; the other kinds give their table under "table".
    if (kind != "table" && v.value("table", Json()) != Json(kNftTable)) return false;
    if (v.value("family", Json()) != Json("inet")) return false;
    if (kind == "table") {
      if (v.value("name", Json()) != Json(kNftTable)) return false;
      ++tables;
    } else if (kind == "chain") {
      ++chains;
      if (v.value("name", Json()) != Json(kChain) || v.value("type", Json()) != Json("filter") ||
          v.value("hook", Json()) != Json("output") || v.value("prio", Json()) != Json(0) ||
          v.value("policy", Json()) != Json("accept")) {
        return false;
      }
    } else if (kind == "set") {
      ++sets;
      const Json name = v.value("name", Json());
      // With block_doh off no set was made, so one found here belongs to other options.
      if (!opts.block_doh) return false;
      if (name == Json(kSet4)) {
        if (!sameSet(v, "ipv4_addr", tg.v4)) return false;
      } else if (name == Json(kSet6)) {
        if (!sameSet(v, "ipv6_addr", tg.v6)) return false;
      } else {
        return false;
      }
    } else if (kind == "rule") {
      // rule is the position in want. The bound catches an additional rule at the end; one in the
      // middle fails the comparison below.
      if (v.value("chain", Json()) != Json(kChain) || rule >= want.size()) return false;
      if (v.value("expr", Json()) != want[rule].expr) return false;
      ++rule;
    } else {
      return false;  // anything else in the table is not ours
    }
  }
  // The loop judges only what is listed; these totals catch what is missing. An empty listing
  // fails here because it has no table.
  return tables == 1 && chains == 1 && sets == (opts.block_doh ? 2u : 0u) && rule == want.size();
}

LinuxFirewall::LinuxFirewall(Runner& cmd) : cmd_(cmd) { (void)ResolverLists(); }

// Writes the rules to a temporary file, has nft load it and returns the status of that run. The
// file is removed on failure as well as on success.
Status LinuxFirewall::Apply(const RuleOptions& opts) {
  const std::string nft = FindTool("nft");
  if (nft.empty()) return Failf("nft is not installed");
  const std::filesystem::path dir = opts.dir.empty() ? ConfigDir() : opts.dir;
  // The runner gives tools no standard input: the rules go through a file
  // only root can read or change (mkstemp makes it 0600).
  std::string path = (dir / ".firewall-XXXXXX").string();
  // mkstemp replaces the X characters in place, so path holds the real file name from here on.
  int fd = mkstemp(path.data());
  if (fd < 0) return Failf("create rules file in {}: {}", dir.string(), std::strerror(errno));
  const std::string text = nftRules(opts);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close and unlink may change errno, so the reason for the message is kept first.
      const int err = errno;
      close(fd);
      unlink(path.c_str());
      return Failf("write {}: {}", path, std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  // The file must exist until the run returns, hence the unlink after it.
  auto r = cmd_.Run(nft, {"-f", path});
  unlink(path.c_str());
  return r.status;
}

// False also covers a missing nft and a failed listing, so it means that the rules could not be
// confirmed, not that the table is gone.
bool LinuxFirewall::Active(const RuleOptions& opts) {
  const std::string nft = FindTool("nft");
  if (nft.empty()) return false;
  auto r = cmd_.Run(nft, {"-j", "list", "table", "inet", std::string(kNftTable)});
  return r.ok() && nftActive(r.output, opts);
}

Status LinuxFirewall::Remove() {
  const std::string nft = FindTool("nft");
  if (nft.empty()) return Ok();  // without nft there can be no table
  // Adding first makes the delete succeed when there is no table.
  const std::string t(kNftTable);
  // nft joins its arguments into one command text, so the separate ";" puts both commands into a
  // single transaction.
  return cmd_.Run(nft, {"add", "table", "inet", t, ";", "delete", "table", "inet", t}).status;
}

}  // namespace vigrel::platform::linux_os
