// Which filtered host of a search engine or of YouTube answers for a name.
#include "rules/hostname.h"
#include "rules/list.h"

namespace vigrel::rules {

std::optional<std::string> AnswerTarget(std::string_view host, const rules::Profile& profile) {
  return AnswerTarget(T(), host, profile);
}

std::optional<std::string> AnswerTarget(const Tables& t, std::string_view host, const rules::Profile& profile) {
  HostName name(host);
  const std::string_view h = name.view();
  for (const auto& e : profile.allow) {
    HostName n(e);
    if (!n.view().empty() && matchesEntry(h, n.view())) return std::nullopt;
  }
  if (t.youtube_hosts.contains(h)) {
    // Channel approval cannot be done in DNS; "approved" gets the strict host.
    if (profile.youtube == "strict" || profile.youtube == "approved") return t.list.youtube_strict;
    if (profile.youtube == "moderate") return t.list.youtube_moderate;
    return std::nullopt;
  }
  if (profile.safe_search) {
    if (auto it = t.safe_search.find(h); it != t.safe_search.end()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> SafeSearchTarget(std::string_view host, const Settings& settings) {
  return AnswerTarget(host, settings.Profile(""));
}

}  // namespace vigrel::rules
