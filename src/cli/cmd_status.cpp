// `status` and `history`: what protects this device right now and what the
// account received for each block. Both only read.
#include <unistd.h>

#include <cerrno>

#include "agent/status_file.h"
#include "cli/commands.h"
#include "cli/install.h"
#include "cli/permission.h"
#include "core/build.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "records/delivery.h"
#include "guardian/guardian.h"
#include "localapi/localapi.h"
#include "records/history.h"
#include "rules/rules.h"
#include "update/update.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;

// Bidirectional overrides and isolates turn text around on screen.
bool bidiControl(char32_t r) { return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069); }

// Text from outside (hosts, reasons, names, problems, servers): printable
// characters as they are, everything else escaped the way a string literal
// would write it, with no quotation marks around it.
std::string shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // U+FFFD is the replacement character used for bytes that don't decode, so those bytes get
    // escaped below. A genuine U+FFFD in the text is escaped as well.
    char32_t r = DecodeRune(s, i, len);
    std::string_view piece = s.substr(i, len);
    if (r != 0xFFFD && IsPrintRune(r) && !bidiControl(r)) {
      out += piece;
    } else {
      std::string q = Quote(piece);
      // Strips the quotation marks that Quote adds: a newline becomes four characters, quote,
      // backslash, n, quote, and the middle two are kept. Because pieces are quoted one at a time,
      // printable quotation marks and backslashes take the other branch and pass unchanged.
      out += q.substr(1, q.size() - 2);
    }
    i += len;
  }
  return out;
}

std::string pad(const std::string& s, std::size_t width) { return PadRight(s, width); }

// Local time without the year: 5 March at 9:07 gives "Mar 5 09:07".
std::string shortTime(WallTime t) {
  CivilTime c = ToLocal(t);
  return fmt::format("{} {} {:02d}:{:02d}", MonthAbbrev(c.month), c.day, c.hour, c.minute);
}
std::string clockTime(WallTime t) {
  CivilTime c = ToLocal(t);
  return fmt::format("{:02d}:{:02d}", c.hour, c.minute);
}

// delivery: what became of it ("waiting", "rejected", "unsent"; anything
// else, "sent" or empty, as sent).
std::string sharing(const std::string& sent_as, bool local_only, std::string_view delivery = {}) {
  // sent_as is decided first, since delivery matters only when there was something to send. For
  // example, "hashed:0123456789ab" with "waiting" gives "waiting to be sent: a private entry
  // (01234567…)".
  std::string what;
  if (sent_as == "host") {
    what = "the site";
  } else if (HasPrefix(sent_as, "hashed:")) {
    // 7 is the length of "hashed:".
    std::string h = sent_as.substr(7);
    // A shorter value shows whole: there is nothing to cut.
    if (RuneCount(h) > 8) h = h.substr(0, 8);
    what = "a private entry (" + shown(h) + "\u2026)";
  } else {
    // Returns before delivery is looked at, so a block that was not shared reads the same whatever
    // its delivery state.
    return local_only ? "not shared (local-only)" : "not shared";
  }
  if (delivery == "waiting") return "waiting to be sent: " + what;
  if (delivery == "rejected") return "dropped: refused by the account";
  if (delivery == "unsent") return "never sent";
  return "account sees " + what;
}

std::string onOff(bool v) { return v ? "on" : "off"; }

void line(const Env& env, const std::string& s) { std::fprintf(env.out, "%s\n", s.c_str()); }

}  // namespace

// Adds the guardian's lines to the status output. It loads the configuration itself and prints
// nothing when that fails, when the device is local-only, or when there is no policy, so the
// caller needs no checks of its own.
void printGuardianStatus(const Env& env, const fs::path& dir) {
  auto cfg = config::Load(dir);
  if (!cfg || cfg->local_only) return;
  auto v = guardian::Load(dir, cfg->device_id);
  if (!v || !v->policy) return;
  const guardian::Policy& p = *v->policy;
  const WallTime now = env.now();
  if (p.person && !p.person->name.empty()) line(env, "  Person:    " + shown(p.person->name));
  // The pause is a pointer obtained from the policy held in v, so v has to stay alive while it is
  // used. A mode other than "bedtime" reads as "Paused". With a reason and an end, the line looks
  // like "Bedtime by your guardian: school night (until 07:00)".
  if (const guardian::Pause* pause = guardian::ActivePause(&p, now)) {
    std::string t = pause->mode == "bedtime" ? "Bedtime" : "Paused";
    t += " by your guardian";
    if (!pause->reason.empty()) t += ": " + shown(pause->reason);
    if (pause->until) t += " (until " + clockTime(FromUnixMillis(*pause->until)) + ")";
    line(env, "  Guardian:  " + t);
  }
  if (!p.restrict.empty()) {
    std::string t;
    // Builds one line such as "games (homework) · video", with the separator placed before each
    // entry but the first.
    for (const auto& r : p.restrict) {
      if (!t.empty()) t += " \u00b7 ";
      t += shown(r.category);
      if (!r.reason.empty()) t += " (" + shown(r.reason) + ")";
    }
    line(env, "  Limited:   " + t);
  }
  if (auto until = guardian::UninstallAllowed(&p, now)) {
    line(env, "  Removal:   allowed by your guardian until " + clockTime(FromUnixMillis(*until)));
  }
}

// Combines three sources: the configuration, live checks of the system and the DNS answerer, and
// the status file the agent writes. Only an unreadable configuration makes the command fail; a
// missing status file just leaves out details.
Status cmdStatus(const Args&, const Env& env) {
  const fs::path dir = env.config_dir;
  auto loaded = config::Load(dir);
  if (!loaded) {
    // A permission error becomes a request for admin rights only when the process lacks them. With
    // them already, asking again would not help, so the original error is returned.
    const int err = FileErrno(loaded.error());
    const bool denied = err == EACCES || err == EPERM;
    if (denied && !env.plat().machine.Elevated()) return needAdmin(env);
    return Fail(loaded.error());
  }
  const config::Config& cfg = *loaded;
  platform::Platform& p = env.plat();
  const bool applied = p.dns.DNSApplied();
  const bool ans = answering(env);
  // May be empty, so each use below tests st first.
  const auto st = agent::ReadStatus(dir);

  std::string text;
  // The order ranks the states, and the first match wins. No answers outranks system DNS pointing
  // elsewhere, and both outrank the limited modes; if captive and degraded are both set, the
  // sign-in text is shown.
  if (!ans) {
    text = "NOT protected \u2014 " + (st && !st->problem.empty() ? shown(st->problem)
                                                                 : "Vigrel isn't answering DNS (is the service running?)");
  } else if (!applied) {
    text = "NOT protected \u2014 system DNS is not using Vigrel";
  } else if (st && st->captive) {
    text = "Protected, limited \u2014 using this network's DNS (still filtered) so its sign-in page can load";
  } else if (st && st->degraded) {
    text = "Protected, limited \u2014 secure DNS is unreachable, so lookups use this network's DNS (still filtered)";
  } else {
    // Also reached without a status file: answering DNS and being the system's resolver are
    // enough.
    text = "Protected";
  }

  line(env, "Lumivale Vigrel " + std::string(Version));
  line(env, "  Status:    " + text);
  line(env, "  Service:   " + shown(p.services.ServiceStatus()));
  // The file can outlast the agent that wrote it, so the start time and count are shown only while
  // DNS is being answered.
  if (st && ans) {
    line(env, fmt::format("  Running:   since {} \u00b7 {} lookups answered", shortTime(st->started), st->served));
    if (!st->network.empty()) {
      std::string servers;
      for (const auto& s : st->network) servers += (servers.empty() ? "" : ", ") + shown(s);
      line(env, "  Local DNS:  " + servers + " (for local names and as a fallback)");
    }
  }
  // Local-only is tested before the connection, here and in the Policy line, so the two lines
  // agree.
  if (cfg.local_only) {
    line(env, "  Account:   local-only \u2014 Vigrel never contacts Lumivale servers");
  } else if (connected(cfg)) {
    line(env, "  Account:   connected as " + Quote(cfg.device_name) + " (" + shown(cfg.api) + ")");
  } else {
    line(env, "  Account:   not connected (run: lumivale-vigrel connect CODE)");
  }
  const rules::Settings s = cfg.EffectiveSettings();
  line(env, "  Blocking:  adult " + onOff(s.adult) + " \u00b7 gambling " + onOff(s.gambling) + " \u00b7 scams and phishing " +
                onOff(s.phishing) + " \u00b7 VPNs and proxies " + onOff(s.vpn));
  if (!s.private_categories.empty()) {
    std::string cats;
    for (const auto& c : s.private_categories) cats += (cats.empty() ? "" : ", ") + shown(c);
    line(env, "  Private:   " + cats + " (sent to the account without the site's name)");
  }
  // Empty when there is no signed policy in effect; the branches below then tell a connected
  // device from one that was never connected.
  const auto eff = cfg.Effective();
  if (cfg.local_only) {
    line(env, "  Policy:    this device's own settings (local-only; change with `lumivale-vigrel set`)");
  } else if (eff) {
    line(env, "  Policy:    signed by Lumivale, issued " + shortTime(FromUnixMillis(eff->issued_at)));
  } else if (connected(cfg)) {
    line(env, "  Policy:    no signed policy yet; every protection on");
  } else {
    line(env, "  Policy:    defaults (every protection on)");
  }
  line(env, "  Rule list: " + std::string(rules::RulesVersion()) + " (check it at " + std::string(SiteHost) +
                "/transparency)");
  // Either form the agent keeps counts: with plain DNS forced, or without
  // (no system DNS taken over, or a captive-portal window).
  platform::RuleOptions fw;
  fw.block_dot = fw.block_doh = fw.force_dns = true;
  platform::RuleOptions fw_open = fw;
  // A copy that differs in force_dns alone, so both forms share the same blocking options.
  fw_open.force_dns = false;
  const bool fw_active = p.firewall.Active(fw) || p.firewall.Active(fw_open);
  line(env, std::string("  Firewall:  ") + (fw_active ? "active" : "not active"));
  auto wd = p.services.Query(platform::WatchdogService);
  // A service still starting counts as running, so a check made during startup doesn't report it
  // as down. A failed query reads as "not running".
  const bool wd_running = wd && (*wd == platform::ServiceRunning || *wd == platform::ServiceStartPending);
  line(env, std::string("  Watchdog:  ") + (wd_running ? "running" : "not running"));
  if (cfg.router) line(env, "  Mode:      router (answering DNS for the local network)");
  if (const update::State up = update::Load(dir); up.Pending()) {
    line(env, "  Update:    " + shown(up.to) + " installed, waiting to confirm it works");
  }
  // Matches the two options of `uninstall`: a code for connected devices, a PIN for the others.
  // The PIN state is therefore left out when connected.
  if (connected(cfg)) {
    line(env, "  Removal:   needs an uninstall code from the account");
  } else {
    line(env, std::string("  Removal PIN: ") + (cfg.HasPin() ? "set" : "not set"));
  }
  printGuardianStatus(env, dir);
  line(env, "  Status page: http://" + std::string(localapi::kDefaultAddress) + "/");

  // Asks for at most 10 blocks. The delivery record is read once, and each block then finds its
  // state in it by sequence number.
  auto recent = records::Recent(dir, 10);
  const records::Delivery delivered = records::ReadDelivery(dir);
  line(env, "");
  if (recent.empty()) {
    line(env, "Nothing has been blocked yet.");
    return Ok();
  }
  line(env, "Recently blocked:");
  for (const auto& l : recent) {
    // The host is escaped before it is padded, so the width counts the characters that are
    // printed.
    line(env, "  " + shortTime(l.block.at) + "  " + pad(shown(l.block.host), 40) + " " +
                  sharing(l.sent_as, cfg.local_only, records::StateName(delivered.Of(l.seq))));
  }
  return Ok();
}

// Unlike `status`, which reads the files directly, this asks the running agent over the local API
// and fails if either request fails. The account state picks the heading and also the wording for
// blocks that were not shared.
Status cmdHistory(const Args&, const Env& env) {
  localapi::Client client(env.local_api);
  auto status = client.Get("/api/status");
  if (!status) {
    return Failf("Vigrel's status service isn't answering ({}). Is Vigrel running?", status.error().message());
  }
  auto hist = client.Get("/api/history");
  if (!hist) return Fail(hist.error());
  const localapi::StatusInfo st = localapi::StatusFromJson(*status);
  if (st.account == "connected") {
    line(env, "Connected as " + Quote(st.device_name) + ". For each block, this shows exactly what the account received.");
  } else if (st.account == "local-only") {
    line(env, "Local-only: nothing below was sent to Lumivale.");
  } else {
    line(env, "Not connected to an account: nothing below was sent anywhere.");
  }
  std::vector<localapi::Entry> entries;
  // A reply that is not an array leaves the list empty, which prints as nothing blocked.
  if (hist->is_array()) {
    for (const auto& j : *hist) {
      if (!j.is_object()) continue;  // a bad line is skipped
      entries.push_back(localapi::EntryFromJson(j));
    }
  }
  line(env, "");
  if (entries.empty()) {
    line(env, "Nothing has been blocked yet.");
    return Ok();
  }
  for (const auto& e : entries) {
    // Uses the same sharing wording as `status`, with the delivery state taken as text from the
    // reply.
    line(env, shortTime(e.at) + "  " + pad(shown(e.host), 36) + " " + pad(shown(e.category), 9) + " " +
                  sharing(e.sent_as, st.account == "local-only", e.delivery));
  }
  line(env, "");
  line(env, "See it on a page, appeal a block or report a problem: http://" + env.local_api + "/");
  return Ok();
}

}  // namespace vigrel::cli
