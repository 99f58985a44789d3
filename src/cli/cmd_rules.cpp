/*
 * Prints a short summary of the rule list embedded in the program or, when the sole argument is
 * --json, the embedded document itself. The summary's version and digest come from the rules
 * module, while the counts come from parsing the document here. Other arguments are not rejected;
 * they lead to the summary.
 */
#include <cstdio>

#include "cli/commands.h"
#include "core/build.h"
#include "core/json.h"
#include "rules/rules.h"

namespace vigrel::cli {

Status cmdRules(const Args& args, const Env& env) {
  std::string_view doc = EmbeddedRules();
  if (args.size() == 1 && args[0] == "--json") {
    // The explicit length is needed because a string_view need not end in a null byte.
    std::fwrite(doc.data(), 1, doc.size(), env.out);
    return Ok();
  }
  std::size_t counts[5] = {0, 0, 0, 0, 0};
  // The order must match the arguments of the Contents line below: counts[3], for example, is the
  // length of "bypass".
  static constexpr const char* kKeys[5] = {"brands", "adult", "gambling", "bypass", "exceptions"};
  // A document that doesn't parse, or a key that is absent or not an array, leaves its count at 0
  // and the summary still prints.
  if (auto j = ParseJSON(doc); j && j->is_object()) {
    for (int i = 0; i < 5; ++i) {
      auto it = j->find(kKeys[i]);
      if (it != j->end() && it->is_array()) counts[i] = it->size();
    }
  }
  const std::string site(SiteHost);
  std::fprintf(env.out, "Rule list %s\n", rules::RulesVersion().c_str());
  std::fprintf(env.out, "  SHA-256: %s\n", rules::Digest().c_str());
  std::fprintf(env.out,
               "  Contents: %zu brands, %zu adult terms, %zu gambling terms, %zu bypass services, %zu exceptions\n",
               counts[0], counts[1], counts[2], counts[3], counts[4]);
  std::fprintf(env.out, "  Every version that ships is in the public log: https://%s/transparency\n", site.c_str());
  std::fprintf(env.out, "  The full list: lumivale-vigrel rules --json\n");
  return Ok();
}

}  // namespace vigrel::cli
