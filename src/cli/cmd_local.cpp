// `local-only`, `set` and `allow`: this device's own settings, under the
// removal PIN, for a device that keeps off the account.
#include <algorithm>

#include "cli/commands.h"
#include "cli/permission.h"
#include "core/flags.h"
#include "core/strings.h"
#include "rules/rules.h"

namespace vigrel::cli {
namespace {

namespace fs = std::filesystem;

// What authFlags collects over all its rounds: the two credentials and the remaining words in
// their order.
struct AuthFlags {
  std::string pin, code;
  std::vector<std::string> positional;
};

// Options may stand anywhere: parse, take one positional argument, parse
// the rest again.
Result<AuthFlags> authFlags(const std::string& command, Args args) {
  AuthFlags out;
  // For "adult --pin 1234 on" the first round takes "adult", the second reads the PIN and takes
  // "on", and the third finds nothing left and returns. Each round that continues removes at least
  // one argument, so the loop ends.
  while (true) {
    FlagSet fs(command);
    std::string pin, code;
    fs.String("pin", &pin, "", "removal PIN, if one was set");
    fs.String("code", &code, "", "uninstall code from your Lumivale account (connected devices)");
    if (int c = fs.ParseOrExit(args); c >= 0) return Fail(ExitWith(c));
    // pin and code start empty in every round. Copying them only when the option was given keeps a
    // later round from wiping a value found earlier.
    if (fs.Set("pin")) out.pin = pin;
    if (fs.Set("code")) out.code = code;
    const auto& rest = fs.Args();
    if (rest.empty()) return out;
    out.positional.push_back(rest[0]);
    args.assign(rest.begin() + 1, rest.end());
  }
}

// The common gate for set and allow: administrator rights, then a configuration that loads, then
// the PIN. The caller changes the returned copy and must save it for the change to last.
Result<config::Config> adminConfig(const Env& env, const std::string& pin) {
  if (auto st = needAdmin(env); !st) return Fail(st.error());
  auto cfg = config::Load(env.config_dir);
  if (!cfg) return Fail(cfg.error());
  if (auto st = checkPIN(env, env.config_dir, *cfg, pin); !st) return Fail(st.error());
  return cfg;
}

// Local settings can be changed only in local-only mode. The two refusals differ so that a
// connected device is sent to its account and an unconnected one to the command that enables local
// changes.
Status editable(const config::Config& cfg) {
  if (cfg.local_only) return Ok();
  if (connected(cfg)) {
    return Failf("this device's settings come from its Lumivale account ({}); change them there", cfg.device_name);
  }
  return Failf(
      "this device isn't connected to an account, so every protection is on. To manage settings on this device "
      "instead, turn on local-only mode: lumivale-vigrel local-only on");
}

// When the configuration loads, it must allow local changes.
Status editableIfLoaded(const Env& env) {
  // A configuration that fails to load passes here on purpose: adminConfig loads it again and
  // reports that error. Running this before adminConfig tells the user that settings can't be
  // changed here before a PIN is checked.
  auto cfg = config::Load(env.config_dir);
  return cfg ? editable(*cfg) : Ok();
}

// Every field zero: no switch on, every list empty.
bool settingsEmpty(const rules::Settings& s) {
  // The switches are cleared explicitly so that the defaults of a new Settings play no part in the
  // comparison.
  rules::Settings zero;
  zero.adult = zero.gambling = zero.phishing = zero.malware = zero.insecure = zero.vpn = false;
  return rules::ToJson(s) == rules::ToJson(zero);
}

Status save(const config::Config& cfg, const fs::path& dir) {
  if (auto saved = cfg.Save(dir); !saved) return Fail(saved.error());
  return Ok();
}

}  // namespace

Status cmdLocalOnly(const Args& args, const Env& env) {
  auto flags = authFlags("local-only", args);
  if (!flags) return Fail(flags.error());
  const auto& pos = flags->positional;
  if (pos.size() != 1 || (pos[0] != "on" && pos[0] != "off")) {
    return Failf("usage: lumivale-vigrel local-only on|off [--pin PIN | --code CODE]");
  }
  if (auto st = needAdmin(env); !st) return st;
  const fs::path dir = env.config_dir;
  auto cfg = config::Load(dir);
  if (!cfg) return Fail(cfg.error());
  // Turning the mode off needs the PIN but no uninstall code. The local settings stay in the
  // configuration, so turning the mode on again can reuse them.
  if (pos[0] == "off") {
    if (auto st = checkPIN(env, dir, *cfg, flags->pin); !st) return st;
    cfg->local_only = false;
    if (auto st = save(*cfg, dir); !st) return st;
    std::fprintf(env.out,
                 "Local-only mode is off: every protection is on. Connect to an account with: lumivale-vigrel "
                 "connect CODE\n");
    return Ok();
  }
  // Nothing would change, so this returns before any PIN or code is checked.
  if (cfg->local_only) {
    std::fprintf(env.out, "Local-only mode is already on.\n");
    return Ok();
  }
  // Leaving the account needs the same permission as removal.
  auto rel = checkRemoval(env, dir, *cfg, flags->code, flags->pin);
  if (!rel) return Fail(rel.error());
  const bool had_token = connected(*cfg);
  // A connected device keeps its device id, and the release if checkRemoval returned one. Without
  // a connection, an old id or release is a leftover and is cleared.
  if (had_token) {
    if (*rel) cfg->release = std::move(**rel);
  } else {
    cfg->device_id.clear();
    cfg->release.reset();
  }
  // Taken before the mode, token and policy change below, so a device with no local settings
  // starts from those in force until now. Moving this line down would compute them from the
  // altered configuration.
  if (settingsEmpty(cfg->local_settings)) cfg->local_settings = cfg->EffectiveSettings();
  cfg->local_only = true;
  cfg->token.clear();
  cfg->policy.reset();
  // The only write on this path, so a refusal or error above leaves the stored configuration as it
  // was.
  if (auto st = save(*cfg, dir); !st) return st;
  std::fprintf(env.out, "Local-only mode is on. Vigrel will not contact Lumivale servers: no settings downloads, no "
                        "reports.\n");
  std::fprintf(env.out, "Change settings here with `lumivale-vigrel set` and `lumivale-vigrel allow`.\n");
  std::fprintf(env.out, "Name lookups still go to the filtering DNS service (Cloudflare for Families, or "
                        "CleanBrowsing), as they must for any filter.\n");
  // The token has been cleared by now, which is why had_token was recorded earlier.
  if (had_token) std::fprintf(env.out, "This device still appears in the Lumivale account until it is removed there.\n");
  return Ok();
}

Status cmdSet(const Args& args, const Env& env) {
  auto flags = authFlags("set", args);
  if (!flags) return Fail(flags.error());
  const auto& pos = flags->positional;
  if (pos.size() != 2 || (pos[1] != "on" && pos[1] != "off")) {
    return Failf("usage: lumivale-vigrel set adult|gambling|phishing|vpn on|off [--pin PIN]");
  }
  if (auto st = needAdmin(env); !st) return st;
  if (auto st = editableIfLoaded(env); !st) return st;
  auto cfg = adminConfig(env, flags->pin);
  if (!cfg) return Fail(cfg.error());
  // A reference into cfg, so the switch changed through sw is part of what save writes.
  rules::Settings& s = cfg->local_settings;
  bool* sw = nullptr;
  const std::string& name = pos[0];
  // "scams" and "vpns" are accepted as other words for phishing and vpn; the usage text does not
  // list them. The closing message repeats the word as typed.
  if (name == "adult") sw = &s.adult;
  else if (name == "gambling") sw = &s.gambling;
  else if (name == "phishing" || name == "scams") sw = &s.phishing;
  else if (name == "vpn" || name == "vpns") sw = &s.vpn;
  if (!sw) return Failf("unknown setting {}: use adult, gambling, phishing or vpn", Quote(name));
  *sw = pos[1] == "on";
  if (auto st = save(*cfg, env.config_dir); !st) return st;
  std::fprintf(env.out, "Blocking %s is %s.\n", name.c_str(), pos[1].c_str());
  return Ok();
}

Status cmdAllow(const Args& args, const Env& env) {
  bool remove = false;
  Args rest;
  // The flag is taken out first because authFlags knows only --pin and --code and would reject it
  // as an unknown option.
  for (const auto& a : args) {
    if (a == "--remove" || a == "-remove") {
      remove = true;
    } else {
      rest.push_back(a);
    }
  }
  auto flags = authFlags("allow", rest);
  if (!flags) return Fail(flags.error());
  const auto& pos = flags->positional;
  // Without a host the command only lists, so it needs neither administrator rights nor a PIN. The
  // list comes from the effective settings and not directly from local_settings.
  if (pos.empty()) {
    auto cfg = config::Load(env.config_dir);
    if (!cfg) return Fail(cfg.error());
    const auto allow = cfg->EffectiveSettings().allow;
    if (allow.empty()) std::fprintf(env.out, "No sites are always allowed.\n");
    for (const auto& h : allow) std::fprintf(env.out, "%s\n", h.c_str());
    return Ok();
  }
  if (pos.size() > 1) return Failf("usage: lumivale-vigrel allow [--remove] HOST [--pin PIN]");
  std::string h = pos[0];
  if (HasPrefix(h, "https://")) h = h.substr(8);
  if (HasPrefix(h, "http://")) h = h.substr(7);
  if (auto slash = h.find('/'); slash != std::string::npos) h = h.substr(0, slash);
  h = rules::Normalize(h);
  // A name without a dot, such as "localhost", is refused. The message quotes the text as the user
  // typed it, not the reduced form.
  if (h.empty() || h.find('.') == std::string::npos) return Failf("{} isn't a site name", Quote(pos[0]));
  if (auto st = needAdmin(env); !st) return st;
  if (auto st = editableIfLoaded(env); !st) return st;
  auto cfg = adminConfig(env, flags->pin);
  if (!cfg) return Fail(cfg.error());
  auto& list = cfg->local_settings.allow;
  // Removing first serves both directions: adding a listed host again leaves one entry, moved to
  // the end, and removing an absent one changes nothing and still succeeds. The match is on the
  // normalised name, the same form in which it is added.
  list.erase(std::remove(list.begin(), list.end(), h), list.end());
  if (!remove) list.push_back(h);
  if (auto st = save(*cfg, env.config_dir); !st) return st;
  std::fprintf(env.out, "%s %s\n", h.c_str(), remove ? "is no longer always allowed." : "is always allowed on this device.");
  return Ok();
}

}  // namespace vigrel::cli
