// Profiles: made from the list's age presets, chosen from the settings,
// and the weekly windows of scheduled categories.
#include <algorithm>

#include "core/strings.h"
#include "core/timefmt.h"
#include "rules/list.h"

namespace vigrel::rules {

// Turns an age preset or the stored settings into a concrete Profile, and tests whether a moment
// falls inside a weekly window. Settings::Profile returns a stored profile when there are any;
// otherwise it builds one from the adult preset and the plain switches. Profiles are returned by
// value, so callers can change the result without touching the settings. InWindows compares
// minutes of the local day, which minutesOf reads from "HH:MM" text.
Settings DefaultSettings() { return Settings{}; }

rules::Profile PresetProfile(std::string_view preset, std::string_view id, std::string_view name) {
  return PresetProfile(T(), preset, id, name);
}

// An unknown preset falls back to "adult", and p.age then records "adult", not the name asked for.
// If that is missing too, the profile has only its identity and insecure set.
rules::Profile PresetProfile(const Tables& t, std::string_view preset, std::string_view id, std::string_view name) {
  std::string key(preset);
  auto it = t.list.presets.find(key);
  if (it == t.list.presets.end()) {
    key = "adult";
    it = t.list.presets.find(key);
  }
  rules::Profile p;
  p.insecure = true;
  p.id = id;
  p.name = name;
  p.age = key;
  if (it == t.list.presets.end()) return p;
  const Preset& s = it->second;
  p.modes = s.modes;
  p.windows = s.windows;
  p.allowlist_only = s.allowlist_only;
  p.youtube = s.youtube;
  p.safe_search = s.safe_search;
  if (p.allowlist_only) p.allow = t.list.starter;
  return p;
}

rules::Profile Settings::Profile(std::string_view id) const {
  if (!profiles.empty()) {
    const rules::Profile* def = nullptr;
    // An exact id match wins at once. An empty or unknown id gets default_profile, or the first
    // profile if that names none.
    for (const auto& p : profiles) {
      if (!id.empty() && p.id == id) return p;
      if (p.id == default_profile) def = &p;
    }
    return def ? *def : profiles.front();
  }
  rules::Profile p = PresetProfile("adult", "everyone", "Everyone");
  auto sw = [](bool on) { return on ? "block" : "allow"; };
  // The switches overwrite these five modes; other categories keep what the adult preset gave
  // them.
  p.modes["adult"] = sw(adult);
  p.modes["gambling"] = sw(gambling);
  p.modes["phishing"] = sw(phishing);
  p.modes["malware"] = sw(malware);
  p.modes["vpn"] = sw(vpn);
  p.allow = allow;
  p.safe_search = adult;
  p.youtube = adult ? "strict" : "off";
  return p;
}

int minutesOf(std::string_view text) {
  if (text.size() != 5) return -1;
  std::int64_t h = 0, m = 0;
  if (!ParseInt(text.substr(0, 2), h) || !ParseInt(text.substr(3, 2), m)) return -1;
  return static_cast<int>(h * 60 + m);
}

bool InWindows(const std::vector<Window>& windows, WallTime now) {
  if (windows.empty()) return false;
  const CivilTime c = ToLocal(now);
  const int w = c.weekday;
  // Yesterday's weekday; adding 6 instead of subtracting 1 keeps it non-negative, so Sunday 0
  // gives 6.
  const int y = (w + 6) % 7;
  const int m = c.hour * 60 + c.minute;
  for (const auto& win : windows) {
    const int f = minutesOf(win.from), t = minutesOf(win.to);
    if (f < 0 || t < 0 || f == t) continue;
    const bool today = std::find(win.days.begin(), win.days.end(), w) != win.days.end();
    if (f < t) {
      if (today && f <= m && m < t) return true;
      continue;
    }
    // The window crosses midnight and its days name the evening it starts. Friday 22:00 to 06:00
    // is 1320 to 360: Friday 23:00 (1380) matches here, Saturday 05:00 (300) matches below through
    // yesterday.
    if (today && m >= f) return true;
    if (std::find(win.days.begin(), win.days.end(), y) != win.days.end() && m < t) return true;
  }
  return false;
}

}  // namespace vigrel::rules
