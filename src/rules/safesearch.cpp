// Which filtered host of a search engine or of YouTube answers for a name.
#include "rules/hostname.h"
#include "rules/list.h"
#include "rules/list_index.h"

namespace vigrel::rules {

std::optional<std::string> AnswerTarget(std::string_view host, const rules::Profile& profile) {
  return AnswerTarget(T(), host, profile);
}

std::optional<std::string> AnswerTarget(const Tables& t, std::string_view host, const rules::Profile& profile) {
  HostName name(host);
  const std::string_view h = name.view();
  if (profile.lists && profile.lists->Covers(profile)) {
    if (profile.lists->Match(h, profile).allow) return std::nullopt;
  } else {
    for (const auto& e : profile.allow) {
      HostName n(e);
      if (!n.view().empty() && matchesEntry(h, n.view())) return std::nullopt;
    }
  }
  if (t.youtube_index.Find(h) >= 0) {
    // Channel approval cannot be done in DNS; "approved" gets the strict host.
    if (profile.youtube == "strict" || profile.youtube == "approved") return t.list.youtube_strict;
    if (profile.youtube == "moderate") return t.list.youtube_moderate;
    return std::nullopt;
  }
  if (profile.safe_search) {
    if (int id = t.safe_search_index.Find(h); id >= 0) return t.safe_search_targets[static_cast<std::size_t>(id)];
  }
  return std::nullopt;
}

std::optional<std::string> SafeSearchTarget(std::string_view host, const Settings& settings) {
  return AnswerTarget(host, settings.Profile(""));
}

}  // namespace vigrel::rules
