/*
 * Checks how browsers are recognised from executable paths, found on disk and found among running
 * processes. Table tests first pin the rules that need nothing but a path string. A Windows
 * fixture then runs the platform classes over an in-memory API, and a Linux test runs theirs over
 * a temporary tree given as the root. Both platforms' process sources go through the same
 * processes function and also answer which paths lie on a non-standard drive. The expected lists
 * fix the order of results as well as their content, so a change in search order shows up as a
 * failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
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

// The file name alone does not settle the answer. firefox.exe is Firefox in one folder and Tor
// Browser in another, browser.exe counts under YandexBrowser but not in Downloads, and arc counts
// inside Arc.app but not in /usr/bin. Case is ignored, as MSEDGE.EXE shows, and a bare ".exe" must
// give no match.
TEST(Identify, Table) {
  struct {
    const char* path;
    const char* name;  // empty: not a browser
    const char* kind;
  } rows[] = {
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "Firefox", "firefox"},
      {"D:\\Tor Browser\\Browser\\firefox.exe", "Tor Browser", "firefox"},
      {"/home/a/tor-browser/Browser/TorBrowser/Tor/tor", "Tor Browser", "firefox"},
      {"C:\\Users\\a\\Downloads\\browser.exe", "", ""},
      {"C:\\Users\\a\\AppData\\Local\\Yandex\\YandexBrowser\\Application\\browser.exe", "Yandex", "chromium"},
      {"C:\\tools\\tor.exe", "", ""},
      {"/usr/lib/chromium/chromium", "Chromium", "chromium"},
      {"/usr/lib/firefox-esr/firefox-esr", "Firefox", "firefox"},
      {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", "Chrome", "chromium"},
      {"/Applications/Arc.app/Contents/MacOS/Arc", "Arc", "chromium"},
      {"/usr/bin/arc", "", ""},
      {"C:\\x\\MSEDGE.EXE", "Edge", "chromium"},
      {"C:\\x\\opera_gx.exe", "Opera", "chromium"},
      {"/opt/librewolf/librewolf-bin", "LibreWolf", "firefox"},
      {"C:\\x\\DuckDuckGo.exe", "DuckDuckGo", "other"},
      {"C:\\x\\.exe", "", ""},
  };
  for (const auto& r : rows) {
    // A path that is not a browser gives an empty result, which is mapped to empty strings so that
    // one comparison serves both kinds of row.
    auto id = identify(r.path);
    EXPECT_EQ(id ? id->Name : "", r.name) << r.path;
    EXPECT_EQ(id ? id->Kind : "", r.kind) << r.path;
  }
}

// The pairs differ in one detail each. Program Files counts on drive E: as well as C:, but a Temp
// folder below it spoils the path. AppData\Local counts while AppData\Roaming does not. On Linux
// /usr must be at the start, so /tmp/x/usr/firefox is not standard.
TEST(IsStandardPath, PerSystem) {
  struct {
    const char* os;
    const char* path;
    bool standard;
  } rows[] = {
      {"windows", "C:\\Users\\a\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe", true},
      {"windows", "C:\\Users\\a\\Desktop\\Chrome\\chrome.exe", false},
      {"windows", "E:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", true},
      {"windows", "C:\\Program Files (x86)\\x\\opera.exe", true},
      {"windows", "C:\\Windows\\SystemApps\\msedge.exe", true},
      {"windows", "C:\\Users\\a\\AppData\\Roaming\\x\\chrome.exe", false},
      {"windows", "C:\\Tools\\chrome.exe", false},
      {"windows", "\\\\server\\share\\chrome.exe", false},
      {"windows", "C:\\Program Files\\Temp\\chrome.exe", false},
      {"darwin", "/Applications/Firefox.app/Contents/MacOS/firefox", true},
      {"darwin", "/Users/a/Applications/Firefox.app/Contents/MacOS/firefox", true},
      {"darwin", "/Users/a/Stuff/Firefox.app/Contents/MacOS/firefox", false},
      {"darwin", "/Volumes/USB/Firefox.app/Contents/MacOS/firefox", false},
      {"linux", "/usr/lib/chromium/chromium", true},
      {"linux", "/opt/google/chrome/chrome", true},
      {"linux", "/home/a/.local/share/flatpak/app/x/chrome", true},
      {"linux", "/home/a/Downloads/x/chromium", false},
      {"linux", "/media/usb/firefox", false},
      {"linux", "/home/a/bin/firefox", false},
      {"linux", "/tmp/x/usr/firefox", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isStandardPath(r.os, r.path), r.standard) << r.os << " " << r.path;
}

// Six processes must shrink to three results. 1 and 2 share a path and are reported once, 3 is in
// a standard place, 4 is in a standard place but on the drive the callback names, 5 is Tor
// Browser, and 6 is no browser.
TEST(Portable, ReportsEachPathOnceAndEveryTorBrowser) {
  const std::vector<BrowserProc> procs = {
      {1, "C:\\Users\\a\\Desktop\\Chrome\\chrome.exe"},
      {2, "C:\\Users\\a\\Desktop\\Chrome\\chrome.exe"},
      {3, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {4, "E:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {5, "C:\\Program Files\\Tor Browser\\Browser\\firefox.exe"},
      {6, "C:\\Windows\\notepad.exe"},
  };
  // Plays the part of a platform's drive check: it gets the full path and says whether the drive
  // is a non-standard one.
  auto usb = [](const std::string& p) { return p.starts_with("E:"); };
  auto got = portable("windows", procs, usb);
  // An ASSERT, because the lines below index into the result and would read past its end if it
  // were shorter.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Path, procs[0].Exe);
  EXPECT_TRUE(got[0].Portable);
  EXPECT_EQ(got[1].Path, procs[3].Exe);
  EXPECT_EQ(got[2].Name, "Tor Browser");
  // Tor Browser is reported even from a standard folder, but is then not marked portable.
  EXPECT_FALSE(got[2].Portable);
  // Process 4 drops out now, as its folder is a standard one; the Desktop Chrome and Tor Browser
  // remain.
  EXPECT_EQ(portable("windows", procs, {}).size(), 2u);  // without the drive check
}

// api is declared first because installs and procs are constructed from it, and members are
// initialised in order of declaration.
struct WindowsDiscovery : ::testing::Test {
  win::fake::FakeWinApi api;
  win::WindowsBrowserInstalls installs{api};
  win::WindowsBrowserProcesses procs{api};
  // The profiles sit on D:, so homes can be right only if the folder is taken from the API and not
  // assumed to be C:\Users.
  void SetUp() override {
    api.folders[win::Folder::ProgramFiles] = "C:\\Program Files";
    api.folders[win::Folder::ProgramFilesX86] = "C:\\Program Files (x86)";
    api.folders[win::Folder::UserProfiles] = "D:\\Profiles";
    // Of these six folders just Anna and Ben are people's homes. The others are there to be
    // skipped: two by their well-known names, one for its leading dot, and All Users, which is
    // also made a reparse point below.
    for (const char* d : {"D:\\Profiles\\Anna", "D:\\Profiles\\Public", "D:\\Profiles\\.hidden", "D:\\Profiles\\Default",
                          "D:\\Profiles\\Ben", "D:\\Profiles\\All Users"}) {
      api.MakeDirs(d);
    }
    api.reparse_dirs.insert("d:\\profiles\\all users");
  }
};

TEST_F(WindowsDiscovery, HomesRootsAndInstallations) {
  EXPECT_EQ(installs.homes(), (std::vector<std::string>{"D:\\Profiles\\Anna", "D:\\Profiles\\Ben"}));
  // The order is the two program folders, then AppData\Local of each home in the order homes gives
  // them.
  EXPECT_EQ(installs.roots(), (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)",
                                                        "D:\\Profiles\\Anna\\AppData\\Local",
                                                        "D:\\Profiles\\Ben\\AppData\\Local"}));
  // The files are created in another order than the one expected below, so the result cannot pass
  // by echoing the order of creation.
  api.PutFileAt("C:\\Program Files (x86)\\Opera\\opera.exe", "");
  api.PutFileAt("C:\\Program Files\\Mozilla Firefox\\firefox.exe", "");
  api.PutFileAt("D:\\Profiles\\Ben\\AppData\\Local\\Programs\\Opera GX\\opera.exe", "");
  api.PutFileAt("C:\\Program Files\\Tor Browser\\Browser\\firefox.exe", "");
  api.PutFileAt("D:\\Profiles\\Anna\\OneDrive\\Desktop\\Tor Browser\\Browser\\firefox.exe", "");
  auto found = installs.installed();
  std::vector<std::string> got;
  // A star marks an entry whose Portable flag is set. Tor Browser gets it here even under Program
  // Files, unlike in the result of portable above.
  for (const auto& b : found) got.push_back(b.Name + (b.Portable ? "*" : "") + " " + b.Path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Firefox C:\\Program Files\\Mozilla Firefox\\firefox.exe",
                     "Tor Browser* C:\\Program Files\\Tor Browser\\Browser\\firefox.exe",
                     "Opera C:\\Program Files (x86)\\Opera\\opera.exe",
                     "Opera D:\\Profiles\\Ben\\AppData\\Local\\Programs\\Opera GX\\opera.exe",
                     "Tor Browser* D:\\Profiles\\Anna\\OneDrive\\Desktop\\Tor Browser\\Browser\\firefox.exe",
                 }));
  // Without the known folders the usual places stand in.
  win::fake::FakeWinApi bare;
  // With no profiles folder known there are no homes, so no per-user roots follow the two
  // defaults.
  EXPECT_EQ(win::WindowsBrowserInstalls(bare).roots(),
            (std::vector<std::string>{"C:\\Program Files", "C:\\Program Files (x86)"}));
}

TEST_F(WindowsDiscovery, OnlyCandidateProcessesAreOpened) {
  api.procs = {{10, 1, "chrome.exe"}, {11, 1, "svchost.exe"}, {12, 1, "tor.exe"}, {13, 1, "Browser.EXE"},
               {14, 1, "firefox.exe"}, {15, 1, "notepad.exe"}};
  // Process 14 has no image on purpose, which makes opening it fail. Process 11 has one, so its
  // absence from the opened list shows that the name alone ruled it out.
  api.images = {{10, "C:\\Users\\a\\Desktop\\Chrome\\chrome.exe"}, {11, "C:\\Windows\\svchost.exe"},
                {12, "C:\\Tor Browser\\Browser\\TorBrowser\\Tor\\tor.exe"}, {13, "C:\\x\\browser.exe"}};
  auto got = processes(procs);
  // Candidates are picked by process name, ignoring case as Browser.EXE shows, before a process is
  // opened.
  EXPECT_EQ(api.opened, (std::vector<std::uint32_t>{10, 12, 13, 14}));  // 14 cannot be opened: skipped
  // Process 13 is kept although C:\x\browser.exe has nothing of Yandex in its path: this step goes
  // by the name, and judging the path is left to identify.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Exe, "C:\\Tor Browser\\Browser\\TorBrowser\\Tor\\tor.exe");

  // The keys are lower-case drive roots with a backslash, while the paths below use either case,
  // so "E:\x\chrome.exe" has to be looked up as "e:\". C: gets no entry and must come out false.
  api.drive_types = {{"e:\\", 2}, {"n:\\", 4}, {"r:\\", 6}, {"o:\\", 5}};
  // A network share has no drive letter yet counts as non-standard; a bare relative name does not.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"E:\\x\\chrome.exe", true},
                                                                       {"n:\\x", true},
                                                                       {"R:\\x", true},
                                                                       {"O:\\x", true},
                                                                       {"C:\\x", false},
                                                                       {"\\\\srv\\share\\x", true},
                                                                       {"x", false}}) {
    EXPECT_EQ(procs.nonStandardDrive(path), want) << path;
  }
}

TEST(LinuxDiscovery, HomesInstallationsAndProcesses) {
  // mkdtemp replaces the X characters inside this very string, so it must be a writable buffer.
  std::string tmpl = (fs::temp_directory_path() / "vigrel-disc-XXXXXX").string();
  const fs::path root = ::mkdtemp(tmpl.data());
  // Names are given without a leading slash, since joining an absolute path to root would drop
  // root and write to the real system.
  auto put = [&](const std::string& rel, const std::string& data = "") {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << data;
  };
  // public, Guest and the dot folder must not be taken for homes. srv/ben lies outside home and
  // can be found through the passwd file only.
  for (const char* d : {"home/anna", "home/public", "home/.cache", "srv/ben", "home/Guest"}) fs::create_directories(root / d);
  // anna is both listed here and present under home, but may appear once. root with uid 0 and svc
  // with uid 70000 must add no home.
  put("etc/passwd",
      "root:x:0:0::/root:/bin/sh\nben:x:1001:1001::/srv/ben:/bin/sh\nanna:x:1000:1000::/home/anna:/bin/sh\n"
      "svc:x:70000:1::/srv:/bin/sh\n");
  put("usr/lib/chromium/chromium");
  put("opt/yandex/browser/yandex_browser");
  put("srv/ben/Downloads/tor-browser/Browser/firefox");
  platform::linux_os::LinuxBrowserInstalls installs{root};
  // The paths come back as the made-up system would see them, without the temporary root in front.
  EXPECT_EQ(installs.homes(), (std::vector<std::string>{"/home/anna", "/srv/ben"}));
  std::vector<std::string> got;
  for (const auto& b : installs.installed()) got.push_back(b.Name + (b.Portable ? "*" : "") + " " + b.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"Chromium /usr/lib/chromium/chromium",
                                           "Yandex /opt/yandex/browser/yandex_browser",
                                           "Tor Browser* /srv/ben/Downloads/tor-browser/Browser/firefox"}));

  // /proc of a made-up system: exe links, one of a replaced file.
  fs::create_directories(root / "proc/41");
  fs::create_directories(root / "proc/42");
  // This folder is not named by a number and has no exe link; it is here to hold the mount table.
  fs::create_directories(root / "proc/self");
  // The kernel appends " (deleted)" to the link when the running file was removed or replaced. The
  // suffix must be gone from the Exe checked below. The target need not exist, as the link's text
  // is what matters.
  fs::create_symlink("/home/anna/Downloads/x/chromium (deleted)", root / "proc/41/exe");
  fs::create_symlink("/usr/bin/bash", root / "proc/42/exe");
  // The third field is the device number, the fifth the mount point, and the type follows the
  // dash. The stick's 8:17 ties its mount to the block device entry made below.
  put("proc/self/mountinfo",
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 0:40 / /opt/y rw,nosuid - tmpfs tmpfs rw\n"
      "31 22 8:17 / /media/stick rw - vfat /dev/sdb1 rw\n"
      "32 22 0:50 / /srv/share rw - nfs4 srv:/x rw\n");
  // As in sysfs: the partition's link leads into its disk, which holds the flag.
  put("sys/devices/sdb/removable", "1\n");
  // The partition's own flag says 0, so a true answer for /media/stick can come only from the
  // disk's folder above it.
  put("sys/devices/sdb/sdb1/removable", "0\n");
  fs::create_directories(root / "sys/dev/block");
  fs::create_directory_symlink(root / "sys/devices/sdb/sdb1", root / "sys/dev/block/8:17");
  platform::linux_os::LinuxBrowserProcesses procs{root};
  auto running = processes(procs);
  // Process 42 is dropped because bash is not a browser name.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].PID, 41u);
  EXPECT_EQ(running[0].Exe, "/home/anna/Downloads/x/chromium");
  // /opt/y and /opt/yy differ to show that a mount point matches whole path components and not a
  // mere text prefix. The Chromium path falls to the root mount, whose type and device give no
  // reason to flag it.
  for (auto [path, want] : std::vector<std::pair<std::string, bool>>{{"/opt/y/chromium", true},
                                                                       {"/opt/yy/chromium", false},
                                                                       {"/srv/share/a/b", true},
                                                                       {"/media/stick/firefox", true},
                                                                       {"/usr/lib/chromium/chromium", false}}) {
    EXPECT_EQ(procs.nonStandardDrive(path), want) << path;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace vigrel::browsers
