/*
 * Checks how installed extensions are read and judged. The parser tests feed manifest and add-on
 * list text straight in, and the assessment test compares one extension at a time with the reason
 * shown to the user. The layout tests then build profile folders, in a temporary tree for Linux
 * and in the in-memory API for Windows, and run the whole path from a home folder to the list of
 * extensions. They also fix that links and junctions are not followed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browsers/browsers.h"
#include "platform/linux/browsers_linux.h"
#include "platform/windows/browsers.h"
#include "unit/platform/fakes.h"

namespace vigrel::browsers {
namespace {

namespace fs = std::filesystem;
namespace win = platform::windows;

// Builds a locale reader from a map, so no files are needed. The map is captured by copy because
// the returned function outlives the parameter. A locale that is not in the map gives nullopt, as
// a missing file would.
LocaleReader locales(std::map<std::string, std::string> files) {
  return [files](const std::string& loc) -> std::optional<std::string> {
    auto it = files.find(loc);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// The rows fix the search order: the default locale, then en, then en_US, with message keys
// compared without regard to case. In the first row "de" lacks appName, so the search goes on to
// "en", where APPNAME matches and gives "Free VPN".
TEST(ChromiumManifest, NamesFromTheLocales) {
  struct {
    const char* what;
    std::string manifest;
    std::map<std::string, std::string> files;
    std::string name;
  } rows[] = {
      {"default locale lacks the key, en has it in another case",
       R"({"name":"__MSG_appName__","default_locale":"de"})",
       {{"de", R"({"other":{"message":"x"}})"}, {"en", R"({"APPNAME":{"message":"Free VPN"}})"}},
       "Free VPN"},
      {"default locale first", R"({"name":"__MSG_n__","default_locale":"fr"})",
       {{"fr", R"({"n":{"message":"Un"}})"}, {"en", R"({"n":{"message":"One"}})"}}, "Un"},
      {"en_US last", R"({"name":"__MSG_n__"})", {{"en_US", "\xEF\xBB\xBF{\"N\":{\"message\":\"Us\"}}"}}, "Us"},
      {"a locale that is a path is not used", R"({"name":"__MSG_n__","default_locale":"../../x"})",
       {{"../../x", R"({"n":{"message":"Bad"}})"}, {"en", R"({"n":{"message":"Good"}})"}}, "Good"},
      {"nothing found keeps the text", R"({"name":"__MSG_n__"})", {{"en", "{broken"}}, "__MSG_n__"},
      {"placeholders once, unknown kept", R"({"name":"__MSG_n__"})",
       {{"en", R"({"n":{"message":"$Brand$ $x$ $$","placeholders":{"brand":{"content":"Free $brand$ VPN"}}}})"}},
       "Free $brand$ VPN $x$ $$"},
      {"a byte-order mark", "\xEF\xBB\xBF{\"name\":\"Plain\"}", {}, "Plain"},
  };
  for (const auto& r : rows) {
    // In the placeholder row $Brand$ becomes "Free $brand$ VPN", and the $brand$ this brings in is
    // not expanded again. That single pass keeps a placeholder that names itself from looping. $x$
    // and $$ match no placeholder and stay.
    auto info = parseChromiumManifest(r.manifest, locales(r.files));
    ASSERT_TRUE(info) << r.what << ": " << info.error().message();
    EXPECT_EQ(info->name, r.name) << r.what;
  }
}

TEST(ChromiumManifest, PermissionsAndBadInput) {
  auto info = parseChromiumManifest(
      R"({"name":"x","version":"1.2","permissions":["tabs",{"fileSystem":["write"]},"tabs",""],)"
      R"("host_permissions":["<all_urls>"],"content_scripts":[{"matches":["https://*/*","<all_urls>"]},{}]})",
      {});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "1.2");
  // Three sources end up in one sorted list without duplicates: permissions, host_permissions and
  // the matches of content scripts. The object entry and the empty string in permissions are
  // passed over without failing the manifest.
  EXPECT_EQ(info->permissions, (std::vector<std::string>{"<all_urls>", "https://*/*", "tabs"}));
  // Wrong types and deep nesting must fail the parse. The explicit length of 4 keeps the zero byte
  // in the last string, where construction from a plain literal would stop.
  for (std::string bad : std::vector<std::string>{"", "[]", R"({"name":1})", R"({"host_permissions":"x"})", std::string(100, '[') + "1",
                          std::string("\xFF\xFE{\x00}", 4)}) {
    EXPECT_FALSE(parseChromiumManifest(bad, {})) << bad;
  }
}

TEST(FirefoxAddons, TypesLocationsAndPermissions) {
  const std::string data = R"({"addons":[
    {"id":"proxy@x","type":"extension","location":"app-profile","version":"3","path":"/p/x.xpi",
     "defaultLocale":{"name":"Switcher"},"userPermissions":{"permissions":["proxy","tabs"],"origins":["<all_urls>","tabs"]}},
    {"id":"sys@x","type":"extension","location":"app-system-defaults","defaultLocale":{"name":"Free VPN"}},
    {"id":"theme@x","type":"theme","location":"app-profile","defaultLocale":{"name":"VPN Theme"}},
    {"id":"plain@x","type":"extension","location":"app-profile","defaultLocale":{"name":"Notes"},"userPermissions":null}
  ]})";
  auto list = parseFirefoxExtensions("Firefox", data);
  ASSERT_TRUE(list) << list.error().message();
  // The system add-on and the theme are left out although both have VPN in their names: location
  // and type are decided before names matter.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "Switcher");
  EXPECT_EQ((*list)[0].Path, "/p/x.xpi");
  // Permissions and origins are merged and sorted; "tabs" stands in both and appears once.
  EXPECT_EQ((*list)[0].Permissions, (std::vector<std::string>{"<all_urls>", "proxy", "tabs"}));
  // A null userPermissions is accepted and means no permissions.
  EXPECT_TRUE((*list)[1].Permissions.empty());
  EXPECT_FALSE(parseFirefoxExtensions("Firefox", R"({"addons":{}})"));
  // One entry of the wrong type fails the whole list rather than being skipped.
  EXPECT_FALSE(parseFirefoxExtensions("Firefox", R"({"addons":[{"id":7}]})"));
}

// A known ID decides first, even with a harmless name. Names match by word: "Vpnify" and
// "Storyteller" pass while "Free VPN" and "Tor launcher" do not, though "HolaPlus" is caught.
// Broad permissions count in combination: every site plus cookies is not enough, but adding
// scripting is, and debugger matters only together with access to every site.
TEST(Assess, Rules) {
  const std::string hola = "gkojfkhlekighikafcpjkiklfbnlmeio";
  // The default ID is 32 letters long and not a known one, so rows that leave it out are judged by
  // name and permissions alone.
  auto ext = [](std::string name, std::vector<std::string> perms, std::string id = std::string(32, 'a')) {
    return Extension{"Chrome", id, name, "1", "", perms};
  };
  const std::string route = "which can route traffic around Lumivale Vigrel.";
  struct {
    Extension e;
    std::string reason;  // empty: not risky
  } rows[] = {
      {ext("Anything", {}, hola), "Known VPN or proxy extension (Hola VPN)."},
      {ext("Anything", {}, "nlbejmccbhkncgokjcmghpfloaajcffj"), "Known VPN or proxy extension (Hotspot Shield VPN)."},
      {ext("Tabs", {"proxy"}), "Uses the browser's proxy API, " + route},
      {ext("Tabs", {"vpnProvider"}), "Uses the browser's proxy API, " + route},
      {ext("Free VPN", {}), "Looks like a VPN or proxy extension, " + route},
      {ext("Vpnify", {}), ""},
      {ext("HolaPlus", {}), "Looks like a VPN or proxy extension, " + route},
      {ext("hotspot   SHIELD", {}), "Looks like a VPN or proxy extension, " + route},
      {ext("Tor launcher", {}), "Looks like a VPN or proxy extension, " + route},
      {ext("Storyteller", {}), ""},
      {ext("Cookie tool", {"<all_urls>", "cookies"}), ""},
      {ext("Cookie tool", {"<all_urls>", "cookies", "scripting"}), "Can read and change every site you visit and read their cookies."},
      {ext("Cookie tool", {"https://a.example/*", "cookies", "scripting"}), ""},
      {ext("Dev", {"*://*/*", "nativeMessaging", "debugger"}), "Has access to every site plus the \"debugger\" permission."},
      {ext("Dev", {"debugger"}), ""},
  };
  for (const auto& r : rows) {
    auto a = Assess(r.e);
    // risky and reason must agree: a risky result has a text and a harmless one has none.
    EXPECT_EQ(a.risky, !r.reason.empty()) << r.e.Name;
    EXPECT_EQ(a.reason, r.reason) << r.e.Name;
  }
}

// A Chromium profile folder on a made-up Linux tree.
struct Layout : ::testing::Test {
  fs::path root;
  // Held by pointer because it needs root, which is not known until SetUp has run.
  std::unique_ptr<platform::linux_os::LinuxBrowserInstalls> bi;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vigrel-ext-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    bi = std::make_unique<platform::linux_os::LinuxBrowserInstalls>(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << data;
  }
};

// Each folder put here tests one rule: one entry per extension, names from locale files, folders
// not named like an ID ignored, and a broken manifest costing just its own extension.
TEST_F(Layout, VersionFoldersProfilesAndLinks) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  const std::string data = "home/u/.config/google-chrome";
  put(data + "/Default/Extensions/" + a + "/1.9.0_0/manifest.json", R"({"name":"Nine","version":"1.9"})");
  // Two version folders of one extension must give one entry. The expected one is 1.9.0_0, the
  // later of the two in text order.
  put(data + "/Default/Extensions/" + a + "/1.10.0_0/manifest.json", R"({"name":"Ten","version":"1.10"})");
  put(data + "/Profile 2/Extensions/" + b + "/2_0/manifest.json", R"({"name":"__MSG_x__","default_locale":"en"})");
  put(data + "/Profile 2/Extensions/" + b + "/2_0/_locales/en/messages.json", R"({"x":{"message":"Localized"}})");
  put(data + "/Default/Extensions/not-an-id/1/manifest.json", R"({"name":"Ignored"})");
  put(data + "/Default/Extensions/" + c + "/1/manifest.json", "{broken");
  fs::create_directories(root / data / "Default/Extensions" / std::string(32, 'd'));  // no version folder
  // A profile that is a link to somewhere else is not read.
  put("elsewhere/Extensions/" + std::string(32, 'e') + "/1/manifest.json", R"({"name":"Linked"})");
  // The linked folder has the shape of a real profile, so the link itself is the sole reason its
  // extension is missing from the result.
  fs::create_directory_symlink(root / "elsewhere", root / data / "Linked");
  // Firefox: one profile with an add-on list.
  put("home/u/.mozilla/firefox/x.default/extensions.json",
      R"({"addons":[{"id":"a@b","type":"extension","location":"app-profile","defaultLocale":{"name":"Proxy Thing"}}]})");

  // The second home does not exist and must add nothing, without disturbing the first.
  auto all = Extensions(*bi, {"/home/u", "/home/nobody"});
  std::vector<std::string> got;
  for (const auto& e : all) got.push_back(e.Browser + " " + e.ID.substr(0, 3) + " " + e.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"Chrome aaa Nine", "Chrome bbb Localized", "Firefox a@b Proxy Thing"}));
  // The path names the chosen version folder and leaves out the temporary root.
  EXPECT_EQ(all[0].Path, "/home/u/.config/google-chrome/Default/Extensions/" + a + "/1.9.0_0");

  // The whole profile root a link: nothing.
  fs::rename(root / "home/u/.config", root / "home/u/config-real");
  // The same files can still be reached through the link, so the two Chrome entries vanish because
  // the link is refused. The Firefox entry lies outside .config and is the one that remains.
  fs::create_directory_symlink(root / "home/u/config-real", root / "home/u/.config");
  EXPECT_EQ(Extensions(*bi, {"/home/u"}).size(), 1u);
}

TEST(WindowsLayout, JunctionsAreNotEntered) {
  win::fake::FakeWinApi api;
  win::WindowsBrowserInstalls bi{api};
  const std::string a(32, 'a'), b(32, 'b');
  const std::string data = "C:\\Users\\u\\AppData\\Local\\Microsoft\\Edge\\User Data";
  api.PutFileAt(data + "\\Default\\Extensions\\" + a + "\\1_0\\manifest.json", R"({"name":"Edge one"})");
  api.PutFileAt(data + "\\Other\\Extensions\\" + b + "\\1_0\\manifest.json", R"({"name":"Behind a junction"})");
  // Both profiles have a readable manifest in the fake, so marking this one as a reparse point is
  // what must hide it. The key is in lower case because the fake stores such paths that way.
  api.reparse_dirs.insert(win::fake::lower(data + "\\Other"));
  auto all = Extensions(bi, {"C:\\Users\\u"});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Browser, "Edge");
  EXPECT_EQ(all[0].Name, "Edge one");
}

}  // namespace
}  // namespace vigrel::browsers
