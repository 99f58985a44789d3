#include <cstdio>

#include "cli/commands.h"
#include "config/config.h"
#include "rules/rules.h"

namespace vigrel::cli {

namespace {
// The host of a URL: drop a scheme, cut at the first "/". Classification
// does its own normalisation.
std::string reduceToHost(std::string s) {
  if (auto p = s.find("://"); p != std::string::npos) s = s.substr(p + 3);
  if (auto p = s.find('/'); p != std::string::npos) s = s.substr(0, p);
  return s;
}
}  // namespace

Status cmdCheck(const Args& args, const Env& env) {
  if (args.size() != 1) return Failf("usage: lumivale-vigrel check HOST");
  rules::Settings settings = rules::DefaultSettings();
  // A configuration that is missing or unreadable leaves the defaults.
  if (auto cfg = config::Load(env.config_dir)) settings = cfg->EffectiveSettings();
  std::string host = reduceToHost(args[0]);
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
