#include <cstdio>

#include "cli/commands.h"
#include "core/files.h"
#include "cli/idna.h"
#include "config/config.h"
#include "core/flags.h"
#include "core/strings.h"
#include "rules/rules.h"

namespace vigrel::cli {

namespace {
constexpr std::string_view kCheckUsage = "usage: lumivale-vigrel check HOST";

// The host of a URL: drop a scheme, cut at the first "/". Classification
// does its own normalisation.
std::string reduceToHost(std::string s) {
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
  return s;
}

// Letters, digits and the few marks a host (with a port, an IPv6 literal
// and its zone) is written with; anything above ASCII goes to IDNA.
bool hostChars(std::string_view h) {
  for (unsigned char c : h) {
    if (c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c == '-' || c == '.' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%') continue;
    return false;
  }
  return true;
}
}  // namespace

Status cmdCheck(const Args& args, const Env& env) {
  FlagSet fs("check");
  std::string config_dir;
  fs.String("config", &config_dir, PathText(env.config_dir), "configuration directory");
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      std::fprintf(env.out, "usage: lumivale-vigrel check [-config DIR] HOST\n%s", fs.Defaults().c_str());
      return Fail(ExitWith(0));
    case FlagSet::Outcome::Error:
      std::fprintf(env.err, "%s\n%s\n%s", fs.error().c_str(), std::string(kCheckUsage).c_str(),
                   fs.Defaults().c_str());
      return Fail(ExitWith(2));
  }
  if (fs.Args().size() != 1) return Failf("{}", kCheckUsage);
  std::string host = reduceToHost(fs.Args()[0]);
  if (host.empty()) return Failf("{}", kCheckUsage);
  if (!hostChars(host)) return Failf("{} cannot be a host name ({})", Quote(host), kCheckUsage);
  auto ascii = ToASCIIHost(host);
  if (!ascii) return Fail(ascii.error());
  host = std::move(*ascii);

  rules::Settings settings = rules::DefaultSettings();
  // A configuration that is missing or unreadable leaves the defaults.
  if (auto cfg = config::Load(PathFromText(config_dir))) settings = cfg->EffectiveSettings();
  rules::Verdict v = rules::Classify(host, settings);
  if (!v.allow) {
    std::fprintf(env.out, "Blocked (%s): %s\n", v.category.c_str(), v.reason.c_str());
    return Ok();
  }
  if (auto target = rules::SafeSearchTarget(host, settings)) {
    std::fprintf(env.out, "Allowed, with SafeSearch enforced (answers come from %s).\n", target->c_str());
  } else {
    std::fprintf(env.out, "Allowed.\n");
  }
  return Ok();
}

}  // namespace vigrel::cli
