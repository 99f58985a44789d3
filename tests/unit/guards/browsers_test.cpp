/*
 * Runs the browser guards against a made-up Linux root in a temporary directory. The real policy
 * store and install finder work below root/sys, while processes, homes, clock and host are fakes.
 * A test places files or processes, calls a guard, and compares the findings the host collected.
 * It then moves the fake clock to one second before the repeat limit and to the limit itself, to
 * show when the same finding is reported again.
 */
#include "guards/browsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "unit/guards/fake_host.h"

namespace vigrel::guards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Finding;

TEST(Slug, OneDashPerCharacter) {
  struct {
    const char* in;
    // Characters count, not bytes: the three-byte long dash gives one dash. Runs aren't merged, so
    // two spaces give two dashes, but dashes at either end are cut off, which is why the leading Ä
    // leaves no trace and "--" becomes empty.
    const char* out;
  } rows[] = {{"Tor Browser", "tor-browser"}, {"DuckDuckGo", "duckduckgo"}, {" a  b ", "a--b"},
              {"Ärger—Böse!", "rger-b-se"}, {"--", ""}};
  for (const auto& r : rows) EXPECT_EQ(slug(r.in), r.out) << r.in;
}

class FakeProcs : public platform::BrowserProcesses {
 public:
  std::vector<platform::BrowserProc> procs;
  // Path prefixes to treat as being on a removable drive. End them with a slash, or "/opt/y" would
  // also match "/opt/yy".
  std::set<std::string> removable;
  std::string OS() override { return "linux"; }
  std::vector<platform::BrowserProc> processes(const std::function<bool(std::string_view)>& candidate) override {
    std::vector<platform::BrowserProc> out;
    for (const auto& p : procs) {
      // The filter sees the file name alone. For a path without a slash, npos + 1 wraps to 0 and
      // the whole string is used.
      if (candidate(p.Exe.substr(p.Exe.rfind('/') + 1))) out.push_back(p);
    }
    return out;
  }
  bool nonStandardDrive(const std::string& path) override {
    for (const auto& r : removable) {
      if (path.starts_with(r)) return true;
    }
    return false;
  }
};

class HomesMachine : public testing::FakeMachine {
 public:
  std::vector<fs::path> homes;
  std::vector<fs::path> UserHomes() override { return homes; }
};

struct BrowserGuards : ::testing::Test {
  testing::FakePlatform fp;
  FakeProcs procs;
  HomesMachine machine;
  fs::path root, config;
  std::unique_ptr<platform::linux_os::LinuxPolicyStore> store;
  std::unique_ptr<platform::linux_os::LinuxBrowserInstalls> installs;
  std::unique_ptr<platform::Platform> plat;
  // Declared last, so it is destroyed before plat, to which it holds a plain pointer.
  std::unique_ptr<testing::FakeHost> host;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vigrel-guards-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ::chmod(root.c_str(), 0755);
    config = root / "config";
    // Given the user running the test, who also owns the directories made here, so the tests don't
    // depend on being root.
    store = std::make_unique<platform::linux_os::LinuxPolicyStore>(root / "sys", ::geteuid());
    installs = std::make_unique<platform::linux_os::LinuxBrowserInstalls>(root / "sys");
    fs::create_directories(root / "sys");
    ::chmod((root / "sys").c_str(), 0755);
    auto& p = fp.platform;
    // The values go by position and must follow the order of Platform's fields. Machine, policy
    // store, installs and processes are the fixture's own; the rest comes from the fake platform.
    plat.reset(new platform::Platform{p.cmd, p.run, p.services, p.dns, p.tray, machine, p.firewall, p.files, *store,
                                      *installs, procs, p.downloads, p.connections});
    host = std::make_unique<testing::FakeHost>();
    host->opt.dir = config;
    host->other = plat.get();
  }
  void TearDown() override { fs::remove_all(root); }
  // rel must not start with a slash: joining an absolute path would replace root/sys and write to
  // the real system.
  void put(const std::string& rel, const std::string& data = "") {
    fs::create_directories((root / "sys" / rel).parent_path());
    std::ofstream(root / "sys" / rel) << data;
  }
};

TEST_F(BrowserGuards, PortableCopiesOncePerSixHours) {
  // 10 and 11 run from the same folder and give one finding. 12 is in its normal install place and
  // 15 is no browser, so neither is reported. 13 is recognized as Tor Browser though the program
  // is called tor. 14 is Chromium again but from another folder, so it gets its own finding.
  procs.procs = {
      {10, "/home/a/Downloads/x/chromium"},
      {11, "/home/a/Downloads/x/chromium"},
      {12, "/usr/lib/chromium/chromium"},
      {13, "/home/a/tor-browser/Browser/TorBrowser/Tor/tor"},
      {14, "/opt/y/chromium"},
      {15, "/usr/bin/sleep"},
  };
  procs.removable = {"/opt/y/"};
  State first;
  checkPortableBrowsers(*host, first);
  const std::string tail = " instead of being installed. Portable browsers can carry their own settings around Vigrel.";
  const std::vector<Finding> want = {
      {"bypass", "browser:chromium", "A copy of Chromium was started from /home/a/Downloads/x" + tail},
      {"bypass", "browser:tor-browser", "A copy of Tor Browser was started from /home/a/tor-browser/Browser/TorBrowser/Tor" + tail},
      {"bypass", "browser:chromium", "A copy of Chromium was started from /opt/y" + tail},
  };
  EXPECT_EQ(host->events, want);
  // A fresh State, and the repeat is still held back below: the six-hour limit doesn't depend on
  // the State that is passed in.
  State s;
  host->clk.Advance(6h - 1s);
  checkPortableBrowsers(*host, s);
  EXPECT_EQ(host->events.size(), 3u);
  // Exactly six hours after the first report, all three findings come again.
  host->clk.Advance(1s);
  checkPortableBrowsers(*host, s);
  EXPECT_EQ(host->events.size(), 6u);
}

TEST_F(BrowserGuards, UnmanageableBrowsersOncePerWeek) {
  put("opt/google/chrome/chrome");
  put("opt/yandex/browser/yandex_browser");
  State s;
  // With the feature off, the guard must neither report nor write, so not even the etc directory
  // appears.
  host->features["browserPolicies"] = false;
  applyBrowserPolicies(*host, s);
  EXPECT_TRUE(host->events.empty());
  EXPECT_FALSE(fs::exists(root / "sys/etc"));

  // A feature without an entry counts as on, so clearing the map turns the guard back on.
  host->features.clear();
  host->settings.vpn = false;
  applyBrowserPolicies(*host, s);
  const Finding yandex{"bypass", "browser:yandex",
                       "Yandex is installed and can't be managed by Vigrel, so it may use its own encrypted DNS."};
  // Chrome is installed too but gives no finding, because its policy file can be written.
  EXPECT_EQ(host->events, std::vector<Finding>{yandex});
  std::ifstream f(root / "sys/etc/opt/chrome/policies/managed/zz-lumivale-vigrel.json");
  std::string chrome((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(chrome.find("ExtensionInstallBlocklist"), std::string::npos);
  // The policy file is written with the VPN setting off, and then must carry no proxy settings.
  EXPECT_EQ(chrome.find("ProxySettings"), std::string::npos);

  host->clk.Advance(7 * 24h - 1s);
  applyBrowserPolicies(*host, s);
  EXPECT_EQ(host->events.size(), 1u);
  host->clk.Advance(1s);
  applyBrowserPolicies(*host, s);
  EXPECT_EQ(host->events.size(), 2u);
}

TEST_F(BrowserGuards, RiskyExtensionsOncePerWeekPerBrowser) {
  // Chrome's extension IDs are 32 letters from a to p, so the made-up ones keep that form.
  const std::string id(32, 'k');
  const fs::path home = "/home/a";
  machine.homes = {home};
  put("home/a/.config/google-chrome/Default/Extensions/" + id + "/1.0_0/manifest.json",
      R"({"name":"Say \"hi\"\\ VPN","version":"1.0"})");
  // A harmless extension beside the first, which must give no finding.
  put("home/a/.config/google-chrome/Default/Extensions/" + std::string(32, 'b') + "/2_0/manifest.json",
      R"({"name":"Notes","version":"2","permissions":["storage"]})");
  // The guards read below a home through the same made-up root.
  installs = std::make_unique<platform::linux_os::LinuxBrowserInstalls>(root / "sys");
  auto& p = fp.platform;
  // Replacing installs destroyed the object the old platform was built with, so the platform is
  // built anew and the host pointed at it before a guard runs.
  plat.reset(new platform::Platform{p.cmd, p.run, p.services, p.dns, p.tray, machine, p.firewall, p.files, *store,
                                    *installs, procs, p.downloads, p.connections});
  host->other = plat.get();
  State s;
  checkExtensions(*host, s);
  const std::vector<Finding> want = {
      {"malware", "extension:" + id,
       "Chrome extension \"Say \\\"hi\\\"\\\\ VPN\": Looks like a VPN or proxy extension, which can route traffic "
       "around Lumivale Vigrel."}};
  EXPECT_EQ(host->events, want);
  host->clk.Advance(7 * 24h - 1s);
  checkExtensions(*host, s);
  EXPECT_EQ(host->events.size(), 1u);
  host->clk.Advance(1s);
  checkExtensions(*host, s);
  EXPECT_EQ(host->events.size(), 2u);
}

}  // namespace
}  // namespace vigrel::guards
