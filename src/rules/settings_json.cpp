// JSON forms of the settings, profiles and windows as config.json and the
// signed policies carry them. Reading works onto defaults: keys match
// without regard to case, null keeps what is there, tables are merged and
// lists replaced.
#include "core/json.h"
#include "rules/list.h"
#include "rules/rules.h"

namespace vigrel::rules {

// Converts windows, profiles and settings to JSON and back, with each level handing its nested
// values to the level below. Writers build objects key by key from the structs. Readers return at
// the first error, and by then the fields read earlier are already in the target, so a failed
// Status means the target may be partly updated. Nested lists of days, windows and profiles are
// built in a local variable and moved in only once every element has decoded.
Status decodeWindows(const Json& v, std::string_view key, std::vector<Window>& out);

namespace {



Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Merges into out: a category in the JSON overwrites its entry, and categories it leaves out keep
// their mode. With {"adult":"allow"} read onto a map holding adult and vpn, only adult changes.
Status readModes(const Json& obj, std::string_view key, std::map<Category, Mode>& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(JsonTypeError(*v, key, "table of modes"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      // A null entry does not keep the old mode here, unlike a null field; it stores an empty one.
      out[it.key()] = "";
    } else if (it.value().is_string()) {
      out[it.key()] = it.value().get<std::string>();
    } else {
      return Fail(JsonTypeError(it.value(), key, "string"));
    }
  }
  return Ok();
}

Status readWindowTable(const Json& obj, std::string_view key, std::map<Category, std::vector<Window>>& out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_object()) return Fail(JsonTypeError(*v, key, "table of windows"));
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Decoding into a local list leaves a category's old windows intact if one of its new ones is
    // bad. On success the category's whole list is replaced, and a null value leaves it with an
    // empty list, which InWindows treats as never inside.
    std::vector<Window> list;
    if (auto st = decodeWindows(it.value(), key, list); !st) return st;
    out[it.key()] = std::move(list);
  }
  return Ok();
}

}  // namespace

// A list of windows, each decoded onto an empty window; null gives none.
Status decodeWindows(const Json& v, std::string_view key, std::vector<Window>& out) {
  out.clear();
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(JsonTypeError(v, key, "list of windows"));
  for (const auto& e : v) {
    Window w;
    if (auto st = FromJson(e, w); !st) return st;
    out.push_back(std::move(w));
  }
  return Ok();
}

Json ToJson(const Window& w) {
  Json j = Json::object();
  Json days = Json::array();
  for (int d : w.days) days.push_back(d);
  j["days"] = std::move(days);
  j["from"] = w.from;
  j["to"] = w.to;
  return j;
}

// The suffix index in p.lists is not written, as it is derived from allow and block. A profile
// read back has none until IndexLists runs, and until then is matched entry by entry.
Json ToJson(const Profile& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["age"] = p.age;
  Json modes = Json::object();
  for (const auto& [k, v] : p.modes) modes[k] = v;
  j["modes"] = std::move(modes);
  Json windows = Json::object();
  for (const auto& [k, list] : p.windows) {
    Json a = Json::array();
    for (const auto& w : list) a.push_back(ToJson(w));
    windows[k] = std::move(a);
  }
  j["windows"] = std::move(windows);
  j["allow"] = strings(p.allow);
  j["block"] = strings(p.block);
  j["allowlistOnly"] = p.allowlist_only;
  j["youtube"] = p.youtube;
  j["channels"] = strings(p.channels);
  j["safeSearch"] = p.safe_search;
  j["insecure"] = p.insecure;
  return j;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["adult"] = s.adult;
  j["gambling"] = s.gambling;
  j["phishing"] = s.phishing;
  j["malware"] = s.malware;
  j["insecure"] = s.insecure;
  j["vpn"] = s.vpn;
  j["allow"] = strings(s.allow);
  // Private categories, profiles and the default profile are left out when empty, while the allow
  // list is written even as an empty array.
  if (!s.private_categories.empty()) j["private"] = strings(s.private_categories);
  if (!s.profiles.empty()) {
    Json a = Json::array();
    for (const auto& p : s.profiles) a.push_back(ToJson(p));
    j["profiles"] = std::move(a);
  }
  if (!s.default_profile.empty()) j["defaultProfile"] = s.default_profile;
  return j;
}

Status FromJson(const Json& j, Window& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(JsonTypeError(j, "window", "window"));
  if (const Json* days = Field(j, "days")) {
    if (!days->is_array()) return Fail(JsonTypeError(*days, "days", "list of integers"));
    std::vector<int> list;
    for (const auto& d : *days) {
      if (d.is_null()) {
        // A null day counts as 0, which is Sunday; it is not skipped.
        list.push_back(0);
        continue;
      }
      auto n = JsonInt(d);
      if (!n) return Fail(Wrap(n.error(), "field days"));
      // The range check must come before the cast to int, which would otherwise change the value
      // silently: 2147483648 is one past INT32_MAX and fails here.
      if (*n < INT32_MIN || *n > INT32_MAX) return Failf("json: number {} overflows field days", *n);
      list.push_back(static_cast<int>(*n));
    }
    out.days = std::move(list);
  }
  if (auto st = ReadString(j, "from", out.from); !st) return st;
  if (auto st = ReadString(j, "to", out.to); !st) return st;
  return Ok();
}

// Reads onto whatever out already holds, so the caller chooses the defaults. Modes and windows
// merge by category. The index in out.lists is not rebuilt here, so IndexLists has to run after
// the lists change.
Status FromJson(const Json& j, Profile& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(JsonTypeError(j, "profile", "profile"));
  if (auto st = ReadString(j, "id", out.id); !st) return st;
  if (auto st = ReadString(j, "name", out.name); !st) return st;
  if (auto st = ReadString(j, "age", out.age); !st) return st;
  if (auto st = readModes(j, "modes", out.modes); !st) return st;
  if (auto st = readWindowTable(j, "windows", out.windows); !st) return st;
  if (auto st = ReadStrings(j, "allow", out.allow); !st) return st;
  if (auto st = ReadStrings(j, "block", out.block); !st) return st;
  if (auto st = ReadBool(j, "allowlistOnly", out.allowlist_only); !st) return st;
  if (auto st = ReadString(j, "youtube", out.youtube); !st) return st;
  if (auto st = ReadStrings(j, "channels", out.channels); !st) return st;
  if (auto st = ReadBool(j, "safeSearch", out.safe_search); !st) return st;
  if (auto st = ReadBool(j, "insecure", out.insecure); !st) return st;
  return Ok();
}

Status FromJson(const Json& j, Settings& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(JsonTypeError(j, "settings", "settings"));
  if (auto st = ReadBool(j, "adult", out.adult); !st) return st;
  if (auto st = ReadBool(j, "gambling", out.gambling); !st) return st;
  if (auto st = ReadBool(j, "phishing", out.phishing); !st) return st;
  if (auto st = ReadBool(j, "malware", out.malware); !st) return st;
  if (auto st = ReadBool(j, "insecure", out.insecure); !st) return st;
  if (auto st = ReadBool(j, "vpn", out.vpn); !st) return st;
  if (auto st = ReadStrings(j, "allow", out.allow); !st) return st;
  if (auto st = ReadStrings(j, "private", out.private_categories); !st) return st;
  if (const Json* v = Field(j, "profiles")) {
    if (!v->is_array()) return Fail(JsonTypeError(*v, "profiles", "list of profiles"));
    // Each profile starts from an empty Profile, not from the stored one with the same id or
    // position. A profile in the JSON must therefore be complete: a field it omits gets the
    // struct's default, not its earlier value.
    std::vector<Profile> list;
    for (const auto& e : *v) {
      Profile p;
      if (auto st = FromJson(e, p); !st) return st;
      list.push_back(std::move(p));
    }
    // An empty array also lands here and removes all profiles, after which Settings::Profile goes
    // back to building one from the switches.
    out.profiles = std::move(list);
  }
  // The name is not checked against the profiles just read; when none has that id,
  // Settings::Profile falls back to the first one.
  if (auto st = ReadString(j, "defaultProfile", out.default_profile); !st) return st;
  return Ok();
}

}  // namespace vigrel::rules
