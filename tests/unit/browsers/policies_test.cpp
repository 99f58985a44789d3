/*
 * Checks the path from policy options to what browsers read, and back again on removal. The first
 * tests cover the pure steps: options become JSON, and JSON becomes registry values or a merged
 * policies.json. Two fixtures then run ApplyPolicies and RemovePolicies, one over an in-memory
 * Windows API and one over a temporary Linux tree. The state shared between the two calls is the
 * manifest browser-policies.json in the config folder, which records what was there before.
 * Removal depends on it, so many checks compare whole states before applying and after removing.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browsers/browsers.h"
#include "core/files.h"
#include "core/json.h"
#include "platform/linux/browsers_linux.h"
#include "platform/windows/browsers.h"
#include "unit/platform/fakes.h"

namespace vigrel::browsers {
namespace {

namespace fs = std::filesystem;
namespace win = platform::windows;
using win::fake::FakeWinApi;

// The options the agent's guard passes.
PolicyOptions agentOptions(bool vpn, bool adult) {
  PolicyOptions o;
  o.DisableDoH = true;
  o.BlockVPN = vpn;
  o.SafeSearch = adult;
  // Filled whatever the vpn flag says, which is why the known extensions are still blocked when
  // BlockVPN is off.
  o.Blocked = vpnExtensionIDs();
  return o;
}

// A private folder for one test, deleted with the object. Fixtures hold it as a member, declared
// before the stores that take its path.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vigrel-browsers-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // Errors go into ec because a destructor must not throw. The owner's rights are restored
    // first, as a folder without them could not be emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be read gives "<missing>" instead of an error, so a comparison shows the
// problem and a test can also expect absence.
std::string slurp(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

TEST(ChromiumPolicies, PerVendorAndOptions) {
  const auto ids = vpnExtensionIDs();
  ASSERT_EQ(ids.size(), 10u);
  // Later checks pick entries by position, such as the first and the tenth, and rely on this
  // order.
  ASSERT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  // VPN off: the ten are still blocked, but no proxy or "*" settings.
  Json off = chromiumPolicies(agentOptions(false, false), "chrome");
  EXPECT_EQ(off["DnsOverHttpsMode"], "off");
  EXPECT_EQ(off["BuiltInDnsClientEnabled"], false);
  EXPECT_EQ(off["ExtensionInstallBlocklist"].get<std::vector<std::string>>(), ids);
  EXPECT_FALSE(off.contains("ProxySettings"));
  EXPECT_FALSE(off["ExtensionSettings"].contains("*"));
  // Ten entries and no "*": each known extension is blocked by its own ID, with no rule for the
  // rest.
  EXPECT_EQ(off["ExtensionSettings"].size(), 10u);
  EXPECT_EQ(off["ExtensionSettings"][ids[0]]["installation_mode"], "blocked");

  // VPN on: the list holds the ten twice (caller's list, then the table).
  Json on = chromiumPolicies(agentOptions(true, true), "chrome");
  EXPECT_EQ(on["ExtensionInstallBlocklist"].size(), 20u);
  // With BlockVPN on, the browser is told to use the system's proxy, and the "*" entry below
  // denies the proxy permission to extensions in general.
  EXPECT_EQ(on["ProxySettings"], (Json{{"ProxyMode", "system"}}));
  EXPECT_EQ(on["ExtensionSettings"]["*"], (Json{{"blocked_permissions", {"proxy"}}}));
  EXPECT_EQ(on["ForceGoogleSafeSearch"], true);
  EXPECT_EQ(on["ForceYouTubeRestrict"], 2);

  // Says which vendor gets the extra keys: the Bing setting belongs to Edge, and the Tor and VPN
  // switches to Brave.
  struct Row {
    const char* vendor;
    bool bing, brave;
  } rows[] = {{"chrome", false, false}, {"chromium", false, false}, {"edge", true, false},
              {"brave", false, true},   {"vivaldi", false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.vendor);
    Json p = chromiumPolicies(agentOptions(true, true), r.vendor);
    EXPECT_EQ(p.contains("ForceBingSafeSearch"), r.bing);
    if (r.bing) {
      EXPECT_EQ(p["ForceBingSafeSearch"], 2);
    }
    EXPECT_EQ(p.contains("TorDisabled"), r.brave);
    EXPECT_EQ(p.contains("BraveVPNDisabled"), r.brave);
  }
  // SafeSearch off: no Bing either.
  EXPECT_FALSE(chromiumPolicies(agentOptions(true, false), "edge").contains("ForceBingSafeSearch"));
  // Options left at their defaults must produce no policy at all, not keys with neutral values.
  EXPECT_TRUE(chromiumPolicies(PolicyOptions{}, "chrome").empty());
}

TEST(ChromiumPolicies, BadIDsAndForcedExtensions) {
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  PolicyOptions o;
  // Of these five just one ID survives: the capitals, the short text and the empty string are no
  // valid IDs, and the second copy of a is a duplicate.
  o.Blocked = {"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP", "short", a, "", a};
  // Covers a bare ID, one with an update address and stray spaces, an invalid one, and an ID that
  // is also in the blocked list.
  o.Force = {b, " " + c + " ; https://updates.example/x ", "Zzz;https://x", a};
  Json chrome = chromiumPolicies(o, "chrome");
  EXPECT_EQ(chrome["ExtensionInstallBlocklist"], (Json{a}));
  // The raw entries are sorted before they are trimmed. The one for c starts with a space and so
  // comes first, then a and b, while the Zzz entry is dropped. Entries without an address get the
  // store's own.
  EXPECT_EQ(chrome["ExtensionInstallForcelist"],
            (Json{c + ";https://updates.example/x", a + ";" + std::string(ChromeStoreUpdateURL),
                  b + ";" + std::string(ChromeStoreUpdateURL)}));  // the entries' own order, space first
  // In both lists: forced wins.
  EXPECT_EQ(chrome["ExtensionSettings"][a]["installation_mode"], "force_installed");
  EXPECT_EQ(chrome["ExtensionSettings"][c]["update_url"], "https://updates.example/x");
  // The same bare ID gets another store address when the vendor is Edge.
  EXPECT_EQ(chromiumPolicies(o, "edge")["ExtensionSettings"][b]["update_url"], EdgeStoreUpdateURL);

  Json ff = firefoxPolicies(o);
  // Firefox has no update address for a bare ID, so an install address is built around the ID; an
  // address given in the entry is used as it stands.
  EXPECT_EQ(ff["ExtensionSettings"][b]["install_url"],
            std::string(AddonsSiteURL) + "/firefox/downloads/latest/" + b + "/latest.xpi");
  EXPECT_EQ(ff["ExtensionSettings"][c]["install_url"], "https://updates.example/x");
  EXPECT_FALSE(ff["ExtensionSettings"].contains("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"));
  EXPECT_FALSE(ff.contains("DNSOverHTTPS"));

  // The split is at the first semicolon, and both halves are trimmed. A later semicolon stays in
  // the second half, so "y ; z" is kept whole.
  EXPECT_EQ(splitForce("  x ; y ; z "), (std::pair<std::string, std::string>{"x", "y ; z"}));
  EXPECT_EQ(splitForce("x"), (std::pair<std::string, std::string>{"x", ""}));
}

TEST(RegistryValues, ListsSubkeysAndTables) {
  const std::string root = "SOFTWARE\\Policies\\Google\\Chrome";
  // The last argument is false for Chromium browsers and true for Firefox. With true, a simple
  // object such as Proxy becomes a subkey with one value per field; with false, ProxySettings
  // stays a single value holding JSON text.
  auto chrome = registryValues(root, chromiumPolicies(agentOptions(true, false), "chrome"), false);
  auto find = [&](const std::vector<RegValue>& vs, const std::string& key, const std::string& name) {
    for (const auto& v : vs) {
      if (v.Key == key && v.Name == name) return v;
    }
    return RegValue{"<none>", name, false, 0, {}};
  };
  EXPECT_EQ(find(chrome, root, "ProxySettings"), (RegValue{root, "ProxySettings", false, 0, R"({"ProxyMode":"system"})"}));
  // Booleans are stored as numbers: the third field marks a number and the fourth holds it, here 0
  // for false.
  EXPECT_EQ(find(chrome, root, "BuiltInDnsClientEnabled"), (RegValue{root, "BuiltInDnsClientEnabled", true, 0, ""}));
  // List items become values named from "1" upwards. The list holds the ten IDs twice, so "20" is
  // the last of the second round, which is index 9.
  EXPECT_EQ(find(chrome, root + "\\ExtensionInstallBlocklist", "20").Str, vpnExtensionIDs()[9]);
  const std::string settings = find(chrome, root, "ExtensionSettings").Str;
  // "*" sorts before letters, so the general rule leads the text.
  EXPECT_TRUE(settings.starts_with(R"({"*":{"blocked_permissions":["proxy"]},")")) << settings;
  // Names in byte order; list items in list order.
  EXPECT_EQ(chrome.front().Name, "BuiltInDnsClientEnabled");

  const std::string fx = "SOFTWARE\\Policies\\Mozilla\\Firefox";
  auto firefox = registryValues(fx, firefoxPolicies(agentOptions(true, false)), true);
  EXPECT_EQ(find(firefox, fx + "\\DNSOverHTTPS", "Enabled"), (RegValue{fx + "\\DNSOverHTTPS", "Enabled", true, 0, ""}));
  EXPECT_EQ(find(firefox, fx + "\\Proxy", "Mode").Str, "system");
  EXPECT_EQ(find(firefox, fx + "\\Proxy", "Locked").Num, 1u);
  // Even for Firefox this nested object stays one JSON text. It opens with the first ID, as there
  // is no "*" entry here.
  EXPECT_TRUE(find(firefox, fx, "ExtensionSettings").Str.starts_with("{\"" + vpnExtensionIDs()[0]));

  // Text the encoder escapes for HTML, in a registry JSON string too.
  Json odd = {{"T", {{"a", Json::array({"<&>"})}}}};
  EXPECT_EQ(registryValues("K", odd, true).at(0).Str, R"({"a":["\u003c\u0026\u003e"]})");
}

TEST(FirefoxJSON, MergesIntoWhatWasThere) {
  // The old file has a byte-order mark, Windows line ends, a foreign key, a foreign policy and a
  // Proxy setting that conflicts with ours.
  const std::string old =
      "\xEF\xBB\xBF{\r\n  \"comment\": \"keep <me>\",\r\n  \"policies\": {\"DisableTelemetry\": true, \"Proxy\": "
      "{\"Mode\": \"none\"}}\r\n}\r\n";
  auto merged = firefoxJSON(old, agentOptions(true, false));
  ASSERT_TRUE(merged) << merged.error().message();
  auto doc = ParseJSON(*merged);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["comment"], "keep <me>");
  EXPECT_EQ((*doc)["policies"]["DisableTelemetry"], true);
  // Our value wins where the two conflict: Mode goes from "none" to "system", while
  // DisableTelemetry, which we do not set, stays.
  EXPECT_EQ((*doc)["policies"]["Proxy"], (Json{{"Locked", true}, {"Mode", "system"}}));
  EXPECT_NE(merged->find("keep \\u003cme\\u003e"), std::string::npos);
  EXPECT_FALSE(merged->ends_with("\n"));
  // The byte-order mark is gone and the result is indented by two spaces, without a final line
  // break.
  EXPECT_TRUE(merged->starts_with("{\n  \"comment\""));

  // Text that does not parse, a document that is not an object, a trailing comma and a wrong
  // encoding must be refused rather than replaced, with the same prefix on the message. The length
  // of 5 keeps the zero byte in the last string.
  for (std::string bad : std::vector<std::string>{"{", "[1]", "{\"policies\": 1, }", std::string("\xFF\xFE{\0}", 5)}) {
    auto r = firefoxJSON(bad, agentOptions(true, false));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("existing policies.json: ")) << r.error().message();
  }
  // A file of nothing but white space is treated as an empty document.
  EXPECT_TRUE(firefoxJSON("  \n", {}));
}

// ---------------------------------------------------------------------------
// Windows: the registry and the distribution files over the in-memory seam.

struct Windows : ::testing::Test {
  // Declared before store, which is constructed from it.
  FakeWinApi api;
  win::WindowsPolicyStore store{api};
  TempDir config;
  std::vector<Browser> installed;

  // LibreWolf is the one installed browser here, and its policies go into a file beside its
  // program. It thus exercises the file side, while the other vendors exercise the registry side.
  void SetUp() override {
    api.folders[win::Folder::ProgramFiles] = "C:\\Program Files";
    api.folders[win::Folder::ProgramFilesX86] = "C:\\Program Files (x86)";
    api.MakeDirs("C:\\Program Files\\LibreWolf");
    api.PutFileAt("C:\\Program Files\\LibreWolf\\librewolf.exe", "MZ");
    installed.push_back(Browser{"LibreWolf", "firefox", "C:\\Program Files\\LibreWolf\\librewolf.exe", false, false});
  }
  Applied apply(const PolicyOptions& o) { return ApplyPolicies(store, installed, config.path(), o); }
  std::string manifestText() { return slurp(config.path() / "browser-policies.json"); }

  // Every key and value, for comparing whole states.
  std::map<std::string, std::string> snapshot() const {
    // A key maps to an empty string, so that a key without values still shows. Each value becomes
    // "key|name" with its type, text and number, and files get a "file " prefix to keep them apart
    // from keys.
    std::map<std::string, std::string> out;
    for (const auto& [k, key] : api.keys) {
      out[k] = "";
      for (const auto& [n, v] : key.values) {
        out[k + "|" + n] = std::to_string(static_cast<int>(v.second.type)) + ":" + v.second.text + ":" +
                           std::to_string(v.second.number);
      }
    }
    for (const auto& [p, f] : api.files) out["file " + p] = f.data;
    return out;
  }
};

// Compares the manifest byte for byte. Removal reads this format back, possibly long after it was
// written, so a change in layout, order or escaping should be a deliberate one.
TEST_F(Windows, GoldenManifest) {
  api.SetString("SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode", "automatic");
  win::RegValue zero;
  zero.type = win::RegType::Dword;
  zero.number = 0;
  // Chrome starts with one text value and one number. The manifest must record both as having
  // existed, while the other vendors' values are recorded as absent.
  api.SetValue("SOFTWARE\\Policies\\Google\\Chrome", "BuiltInDnsClientEnabled", zero);
  api.PutFileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json", "{\"policies\":{\"A\":\"<b>\"}}");
  // With DisableDoH alone each registry vendor gets two values, which keeps the expected text
  // short.
  PolicyOptions o;
  o.DisableDoH = true;
  auto r = apply(o);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // Browsers set through the registry count as managed even though they are not in the installed
  // list. LibreWolf appears because its file was written.
  EXPECT_EQ(r.managed, (std::vector<std::string>{"Brave", "Chrome", "Chromium", "Edge", "Firefox", "LibreWolf", "Vivaldi"}));
  const std::string rec = R"(": {
      "vendor": ")";
  auto absent = [&](const std::string& key, const std::string& name, const std::string& vendor) {
    return "    \"SOFTWARE\\\\Policies\\\\" + key + "\\u0000" + name + rec + vendor + "\",\n      \"existed\": false\n    }";
  };
  // The backup holds the old file's full text, so removal can put it back. Chrome's old number 0
  // shows as "dword": true with no number beside it, and its old text is kept under "str".
  const std::string golden =
      "{\n"
      "  \"files\": {\n"
      "    \"C:\\\\Program Files\\\\LibreWolf\\\\distribution\\\\policies.json\": {\n"
      "      \"vendor\": \"firefox\",\n"
      "      \"backup\": \"{\\\"policies\\\":{\\\"A\\\":\\\"\\u003cb\\u003e\\\"}}\"\n"
      "    }\n"
      "  },\n"
      "  \"registry\": {\n" +
      absent("BraveSoftware\\\\Brave", "BuiltInDnsClientEnabled", "brave") + ",\n" +
      absent("BraveSoftware\\\\Brave", "DnsOverHttpsMode", "brave") + ",\n" + absent("Chromium", "BuiltInDnsClientEnabled", "chromium") +
      ",\n" + absent("Chromium", "DnsOverHttpsMode", "chromium") +
      ",\n"
      "    \"SOFTWARE\\\\Policies\\\\Google\\\\Chrome\\u0000BuiltInDnsClientEnabled\": {\n"
      "      \"vendor\": \"chrome\",\n"
      "      \"existed\": true,\n"
      "      \"dword\": true\n"
      "    },\n"
      "    \"SOFTWARE\\\\Policies\\\\Google\\\\Chrome\\u0000DnsOverHttpsMode\": {\n"
      "      \"vendor\": \"chrome\",\n"
      "      \"existed\": true,\n"
      "      \"str\": \"automatic\"\n"
      "    },\n" +
      absent("Microsoft\\\\Edge", "BuiltInDnsClientEnabled", "edge") + ",\n" + absent("Microsoft\\\\Edge", "DnsOverHttpsMode", "edge") +
      ",\n" + absent("Mozilla\\\\Firefox\\\\DNSOverHTTPS", "Enabled", "firefox") + ",\n" +
      absent("Mozilla\\\\Firefox\\\\DNSOverHTTPS", "Locked", "firefox") + ",\n" +
      absent("Vivaldi", "BuiltInDnsClientEnabled", "vivaldi") + ",\n" + absent("Vivaldi", "DnsOverHttpsMode", "vivaldi") +
      "\n"
      "  }\n"
      "}";
  EXPECT_EQ(manifestText(), golden);
  EXPECT_EQ(api.Value("SOFTWARE\\Policies\\Google\\Chrome", "DnsOverHttpsMode")->text, "off");
  const auto* merged = api.FileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json");
  ASSERT_NE(merged, nullptr);
  EXPECT_NE(merged->data.find("\"A\": \"\\u003cb\\u003e\""), std::string::npos) << merged->data;
  // The new content goes to a temporary name first, and that name must be gone once the write is
  // complete.
  EXPECT_EQ(api.FileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json.lumivale-tmp"), nullptr);
}

// Three things in turn: applying the same options twice is a no-op, turning options off leaves
// earlier values in place, and removal brings back the first state.
TEST_F(Windows, SecondApplyChangesNothingAndRemovalRestores) {
  const std::string chrome = "SOFTWARE\\Policies\\Google\\Chrome";
  api.SetString(chrome, "DnsOverHttpsMode", "automatic");
  win::RegValue zero;
  zero.type = win::RegType::Dword;
  api.SetValue(chrome, "BuiltInDnsClientEnabled", zero);
  // An administrator's own list entries, one where ours go and one beyond.
  api.SetString(chrome + "\\ExtensionInstallBlocklist", "1", "admin-one");
  // Our twenty list items take the names "1" to "20". So "1" is overwritten and must be restored,
  // while "99" lies beyond them and must not be touched.
  api.SetString(chrome + "\\ExtensionInstallBlocklist", "99", "admin-two");
  // The byte-order mark and the Windows line end do not survive a merge, so finding them again
  // after removal proves that the old bytes were restored.
  api.PutFileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json", "\xEF\xBB\xBF{\"policies\":{}}\r\n");
  const auto before = snapshot();

  auto first = apply(agentOptions(true, true));
  ASSERT_TRUE(first.status) << first.status.error().message();
  const std::string m1 = manifestText();
  const auto during = snapshot();
  // Creating the temporary file now fails, so a second apply that tried to rewrite LibreWolf's
  // file would report an error.
  api.fail["createfile c:\\program files\\librewolf\\distribution\\policies.json.lumivale-tmp"] = win::kAccessDenied;
  auto second = apply(agentOptions(true, true));
  ASSERT_TRUE(second.status) << second.status.error().message();  // an unchanged file is not rewritten
  EXPECT_EQ(second.managed, first.managed);
  // The manifest must still hold the values from before the first apply. Recording our own values
  // as the old ones would make removal restore them.
  EXPECT_EQ(manifestText(), m1);
  EXPECT_EQ(snapshot(), during);
  // The next apply uses other options and has to write the file, so the refusal must be lifted
  // first.
  api.fail.clear();

  // Turning the VPN switch off later leaves Brave's values for removal.
  ASSERT_TRUE(apply(agentOptions(false, false)).status);
  // TorDisabled is not part of the new options, yet it keeps the 1 set earlier; the manifest still
  // lists it, and removal clears it.
  EXPECT_EQ(api.Value("SOFTWARE\\Policies\\BraveSoftware\\Brave", "TorDisabled")->number, 1u);

  ASSERT_TRUE(RemovePolicies(store, config.path()));
  auto after = snapshot();
  // The vendors' roots stay (empty); everything else is as it was.
  for (const auto& [vendor, root] : policyRoots()) {
    // Chrome's root existed before the first apply, so it is in both states and needs no
    // adjustment.
    if (vendor != "chrome") {
      EXPECT_TRUE(api.HasKey(root)) << root;
      after.erase(win::fake::lower(root));
      // Walks from the vendor's root up to its parents by cutting off the last part each time.
      // Parents that were not there at the start are dropped from the comparison as well, so that
      // only unexpected leftovers make it fail. The snapshot's keys are in lower case, hence the
      // conversion.
      for (std::string p = root; p.rfind('\\') != std::string::npos;) {
        p = p.substr(0, p.rfind('\\'));
        if (!before.count(win::fake::lower(p))) after.erase(win::fake::lower(p));
      }
    }
  }
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(config.path() / "browser-policies.json"));
}

// Three browsers fail in three ways: Edge's key refuses writes, Vivaldi has a value of another
// type, and LibreWolf's folder is a reparse point. The rest must still be set up.
TEST_F(Windows, RefusalsAreCollectedAndKeepTheBrowserUnmanaged) {
  api.fail["regset software\\policies\\microsoft\\edge"] = win::kAccessDenied;
  win::RegValue expand;
  // Neither a plain string nor a number, the two types whose old value the manifest is shown to
  // record.
  expand.type = win::RegType::ExpandString;
  expand.text = "%x%";
  api.SetValue("SOFTWARE\\Policies\\Vivaldi", "DnsOverHttpsMode", expand);
  // A junction on the way to LibreWolf's file.
  api.reparse_dirs.insert("c:\\program files\\librewolf");
  auto r = apply(agentOptions(true, true));
  ASSERT_FALSE(r.status);
  // The failures cost just Edge, LibreWolf and Vivaldi their place; the order of the others is
  // unchanged.
  EXPECT_EQ(r.managed, (std::vector<std::string>{"Brave", "Chrome", "Chromium", "Firefox"}));
  const std::string& msg = r.status.error().message();
  // One error carries the messages of the separate failures, so each is looked for inside the text
  // instead of comparing the whole.
  EXPECT_NE(msg.find("HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge: Access is denied."), std::string::npos) << msg;
  EXPECT_NE(msg.find("SOFTWARE\\Policies\\Vivaldi\\DnsOverHttpsMode: existing value has another type"), std::string::npos);
  EXPECT_NE(msg.find("policies.json: not in a protected folder"), std::string::npos);
  // The value that could not be taken over keeps its old content, both now and after the removal
  // below.
  EXPECT_EQ(api.Value("SOFTWARE\\Policies\\Vivaldi", "DnsOverHttpsMode")->text, "%x%");
  api.fail.clear();
  api.reparse_dirs.clear();
  // With the obstacles cleared, removal must succeed even though the apply before it was only
  // partly done.
  ASSERT_TRUE(RemovePolicies(store, config.path()));
  EXPECT_EQ(api.Value("SOFTWARE\\Policies\\Vivaldi", "DnsOverHttpsMode")->text, "%x%");
  EXPECT_FALSE(api.Value("SOFTWARE\\Policies\\Microsoft\\Edge", "DnsOverHttpsMode"));
}

TEST_F(Windows, DamagedInputIsNeverOverwritten) {
  // A policies.json that does not parse, then one that is not UTF-8.
  for (std::string bad : {std::string("{\"policies\": "), std::string("{\"a\":\"\xC3\x28\"}")}) {
    api.PutFileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json", bad);
    auto r = apply(agentOptions(true, true));
    EXPECT_FALSE(r.status);
    EXPECT_EQ(std::count(r.managed.begin(), r.managed.end(), "LibreWolf"), 0);
    // The bytes must be exactly those put there; a file that could not be understood is left to
    // its owner.
    EXPECT_EQ(api.FileAt("C:\\Program Files\\LibreWolf\\distribution\\policies.json")->data, bad);
  }
  // A manifest that cannot be read stops everything, and removal keeps it.
  ASSERT_TRUE(RemovePolicies(store, config.path()));
  // Removal leaves the vendors' root keys behind, as the test above shows. They are cleared here
  // so that the check for no keys below can show that the next apply wrote nothing.
  api.keys.clear();
  std::ofstream(config.path() / "browser-policies.json") << "{\"registry\": [";
  // Without a readable manifest the old values are unknown, so apply must stop before the first
  // write.
  auto r = apply(agentOptions(true, true));
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().message().starts_with("browser policies manifest: ")) << r.status.error().message();
  EXPECT_TRUE(api.keys.empty());
  auto rm = RemovePolicies(store, config.path());
  ASSERT_FALSE(rm);
  EXPECT_TRUE(rm.error().message().starts_with("browser policies manifest: "));
  // The damaged file stays as it is, so whatever can still be recovered from it is not lost.
  EXPECT_EQ(manifestText(), "{\"registry\": [");
}

// ---------------------------------------------------------------------------
// Linux: files under /etc of a made-up tree the test owns.

struct Linux : ::testing::Test {
  // Both folders come before store and installs, which take the root's path when they are
  // constructed.
  TempDir root, config;
  // The files of this tree belong to the user running the test, so that user's ID is passed as the
  // owner to accept.
  platform::linux_os::LinuxPolicyStore store{root.path(), ::geteuid()};
  platform::linux_os::LinuxBrowserInstalls installs{root.path()};

  // mkdtemp creates the folder with mode 0700, so it is first opened to 0755 like an ordinary
  // system root. The three empty programs are what the install search is meant to find.
  void SetUp() override {
    ::chmod(root.path().c_str(), 0755);
    put("opt/google/chrome/chrome", "");
    put("usr/lib/firefox-esr/firefox-esr", "");
    put("opt/vivaldi/vivaldi-bin", "");
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories((root.path() / rel).parent_path());
    // Binary mode writes the bytes as given, which matters for the comparisons to the byte.
    std::ofstream(root.path() / rel, std::ios::binary) << data;
  }
  Applied apply() { return ApplyPolicies(store, installs.installed(), config.path(), agentOptions(true, true)); }
  // Paths, modes and bytes of the whole tree.
  std::map<std::string, std::string> tree() {
    // Maps each relative path to its mode and, for regular files, its bytes. lstat describes a
    // link itself and not its target. Times and owners are left out, so putting a file back with
    // the same mode and content counts as unchanged.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root.path()); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      out[fs::relative(it->path(), root.path()).string()] =
          std::to_string(st.st_mode) + (it->is_regular_file() ? ":" + slurp(it->path()) : "");
    }
    return out;
  }
};

TEST_F(Linux, WritesTheVendorsFilesAndRemovesThemToTheByte) {
  put("etc/firefox/policies/policies.json", "\xEF\xBB\xBF{\"policies\":{\"DisableTelemetry\":true}}\r\n");
  ::chmod((root.path() / "etc/firefox/policies/policies.json").c_str(), 0640);
  // Taken after the chmod to 0640, so removal has to bring back that mode along with the text.
  const auto before = tree();
  auto r = apply();
  ASSERT_TRUE(r.status) << r.status.error().message();
  struct stat ff_st {};
  ASSERT_EQ(::stat((root.path() / "etc/firefox/policies/policies.json").c_str(), &ff_st), 0);
  EXPECT_EQ(ff_st.st_mode & 07777, 0644u);  // the browsers run as their users
  // Vivaldi has no place for policies on Linux: it stays unmanaged.
  EXPECT_EQ(r.managed, (std::vector<std::string>{"Brave", "Chrome", "Chromium", "Edge", "Firefox"}));
  const fs::path chrome = root.path() / "etc/opt/chrome/policies/managed/zz-lumivale-vigrel.json";
  auto doc = ParseJSON(slurp(chrome));
  ASSERT_TRUE(doc) << slurp(chrome);
  EXPECT_EQ((*doc)["DnsOverHttpsMode"], "off");
  struct stat st {};
  ASSERT_EQ(::stat(chrome.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(chrome.parent_path().c_str(), &st), 0);
  // The folders made on the way need 0755, since a browser running as an ordinary user has to pass
  // through them to read the file.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  auto ff = ParseJSON(slurp(root.path() / "etc/firefox/policies/policies.json"));
  ASSERT_TRUE(ff);
  EXPECT_EQ((*ff)["policies"]["DisableTelemetry"], true);
  EXPECT_EQ((*ff)["policies"]["DNSOverHTTPS"]["Enabled"], false);
  // The manifest also notes folders. The comparison after removal holds only if those that apply
  // created are deleted again.
  EXPECT_TRUE(slurp(config.path() / "browser-policies.json").find("\"dirs\"") != std::string::npos);

  std::map<std::string, bool> managed;
  for (const auto& b : Installed(store, installs, config.path())) managed[b.Name] = b.Managed;
  // Joins what is installed with what the manifest says is managed, so the managed vendors that
  // are not installed do not appear.
  EXPECT_EQ(managed, (std::map<std::string, bool>{{"Chrome", true}, {"Firefox", true}, {"Vivaldi", false}}));

  ASSERT_TRUE(RemovePolicies(store, config.path()));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(slurp(root.path() / "etc/firefox/policies/policies.json"),
            "\xEF\xBB\xBF{\"policies\":{\"DisableTelemetry\":true}}\r\n");
  EXPECT_FALSE(fs::exists(config.path() / "browser-policies.json"));
}

TEST_F(Linux, FirefoxDistributionFilesAreNotHidden) {
  put("usr/lib/firefox-esr/distribution/policies.json", "{\"policies\":{\"X\":1}}");
  ASSERT_TRUE(apply().status);
  // With a policies.json beside the program, the settings are merged into that file and no
  // etc/firefox is made, which keeps the existing X setting in effect.
  EXPECT_FALSE(fs::exists(root.path() / "etc/firefox"));
  EXPECT_NE(slurp(root.path() / "usr/lib/firefox-esr/distribution/policies.json").find("DNSOverHTTPS"),
            std::string::npos);
}

// Each case spoils the way to Chrome's policy file differently: a parent folder the group can
// write to, a link in place of a folder, and a file that has a second name elsewhere.
TEST_F(Linux, UnprotectedPlacesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"group-writable folder", [](const fs::path& r) { fs::create_directories(r / "etc/opt/chrome"); ::chmod((r / "etc/opt").c_str(), 0775); }},
      {"link on the way", [](const fs::path& r) {
         fs::create_directories(r / "elsewhere");
         fs::create_directories(r / "etc/opt");
         fs::create_directory_symlink(r / "elsewhere", r / "etc/opt/chrome");
       }},
      {"file of two links", [](const fs::path& r) {
         fs::create_directories(r / "etc/opt/chrome/policies/managed");
         std::ofstream(r / "other") << "x";
         // Writing through this name would change the file "other" as well, which the last check
         // in the loop looks for.
         fs::create_hard_link(r / "other", r / "etc/opt/chrome/policies/managed/zz-lumivale-vigrel.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh folders, so one kind of damage cannot influence the next.
    TempDir r, cfg;
    ::chmod(r.path().c_str(), 0755);
    c.spoil(r.path());
    platform::linux_os::LinuxPolicyStore s{r.path(), ::geteuid()};
    // The browser list is empty, yet Chrome's file is still attempted, so its refusal must show up
    // in the status.
    auto applied = ApplyPolicies(s, {}, cfg.path(), agentOptions(true, false));
    ASSERT_FALSE(applied.status);
    EXPECT_NE(applied.status.error().message().find("zz-lumivale-vigrel.json: not in a protected folder"), std::string::npos)
        << applied.status.error().message();
    EXPECT_EQ(std::count(applied.managed.begin(), applied.managed.end(), "Chrome"), 0);
    // Nothing may be created behind the link, not even the folders on the way to the file.
    EXPECT_FALSE(fs::exists(r.path() / "elsewhere/policies"));
    // "other" exists in the hard link case alone and must keep its "x"; in the other two cases
    // slurp reports it missing.
    EXPECT_EQ(slurp(r.path() / "other"), fs::exists(r.path() / "other") ? "x" : "<missing>");
  }
}

}  // namespace
}  // namespace vigrel::browsers
