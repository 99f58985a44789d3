#pragma once
// The rules engine's public face: filter settings, profiles and verdicts,
// the built-in rule list, and the classification of one host.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace vigrel::rules {

using Category = std::string;
using Mode = std::string;

// One allowed time span of a scheduled category. From/To are "HH:MM"; a To
// earlier than From runs past midnight.
struct Window {
  std::vector<int> days;  // 0 Sunday .. 6 Saturday
  std::string from;
  std::string to;
};

class ListIndex;

struct Profile {
  std::string id;
  std::string name;
  std::string age;
  std::map<Category, Mode> modes;                  // sorted keys, as written
  std::map<Category, std::vector<Window>> windows;
  std::vector<std::string> allow;
  std::vector<std::string> block;
  bool allowlist_only = false;
  std::string youtube;
  std::vector<std::string> channels;
  bool safe_search = false;
  bool insecure = false;
  // The suffix index of allow and block (IndexLists). It answers only for
  // the very lists it was built from: a copy of the profile, or a list
  // replaced or resized, is matched entry by entry until indexed again.
  // Editing an indexed list's entries in place is not allowed.
  std::shared_ptr<const ListIndex> lists;
};

// Builds p.lists from p's allow and block lists as they are now. Done once
// whenever a profile comes into force, so that big lists cost a query its
// labels, not the number of entries.
void IndexLists(Profile& p);

struct Settings {
  bool adult = true;
  bool gambling = true;
  bool phishing = true;
  bool malware = true;
  bool insecure = true;
  bool vpn = true;
  std::vector<std::string> allow;
  std::vector<Category> private_categories;  // "private"
  std::vector<rules::Profile> profiles;
  std::string default_profile;

  // The profile for a person id; an empty id asks for the default.
  rules::Profile Profile(std::string_view id) const;
};

// The built-in defaults: every switch on, every list empty.
Settings DefaultSettings();

struct Verdict {
  bool allow = true;
  bool flag = false;
  Category category;
  std::string reason;
};
inline const Verdict AllowVerdict{};

// JSON forms (key order and omissions as stored in config.json and
// carried in signed policies). Decoding works onto the given defaults.
Json ToJson(const Window& w);
Json ToJson(const Profile& p);
Json ToJson(const Settings& s);
Status FromJson(const Json& j, Window& out);
Status FromJson(const Json& j, Profile& out);
Status FromJson(const Json& j, Settings& out);

// Loads the embedded rule list and builds every table. Called once at start
// before any other thread exists; a failure is fatal ("rules: ...").
Status Load();
// Load(), and on failure print "rules: ..." and exit. Idempotent.
void MustLoad();

// SHA-256 of the embedded list's exact bytes, lower-case hex; and its first
// 12 characters.
const std::string& Digest();
const std::string& RulesVersion();

std::string Normalize(std::string_view host);

// Classification. now == WallTime{} means "the current local time".
Verdict ClassifyProfile(std::string_view host, WallTime now, std::string_view known,
                        const rules::Profile& profile);
// The same with allow in place of the profile's allow list (the guardian's
// effective list), without copying the profile.
Verdict ClassifyProfile(std::string_view host, WallTime now, std::string_view known,
                        const rules::Profile& profile, const std::vector<std::string>& allow);
Verdict Classify(std::string_view host, const Settings& settings);
bool IsLocal(std::string_view host, const std::vector<std::string>& search_domains);
// Whether host matches one of the rule list's essential hosts.
bool IsEssential(std::string_view host);
// The service a bypass or VPN name belongs to: the widest entry of the
// list's bypass or VPN domains that host falls under, else host's last two
// labels (a name matched by a brand word).
std::string ServiceDomain(std::string_view host);

// SafeSearch / restricted YouTube target for an allowed host, if any.
std::optional<std::string> AnswerTarget(std::string_view host, const rules::Profile& profile);
std::optional<std::string> SafeSearchTarget(std::string_view host, const Settings& settings);

rules::Profile PresetProfile(std::string_view preset, std::string_view id, std::string_view name);
bool InWindows(const std::vector<Window>& windows, WallTime now);

// The reason text for a category decision.
std::string CategoryReason(std::string_view category);

}  // namespace vigrel::rules
