// Where each user's Downloads folder is on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/linux.h"

namespace vigrel::platform::linux_os {
namespace {

namespace fs = std::filesystem;

TEST(LinuxDownloads, FoldersFollowUserDirsElseDownloads) {
  // The process id keeps runs at the same time in separate folders, and the removal below clears
  // what an earlier run with the same id left behind.
  const fs::path root = fs::temp_directory_path() / ("vigrel-xdg-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  struct Case {
    const char* user;
    const char* user_dirs;  // nullptr: no file
    const char* want;       // below root
  };
  // b and g take the folder from the file, g past a commented line and leading blanks; c loses its
  // trailing slash. d (relative), e (the home folder itself) and f (a path with ..) fall back to
  // Downloads in the home folder.
  const Case cases[] = {
      {"a", nullptr, "home/a/Downloads"},
      {"b", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "home/b/Téléchargements"},
      {"c", "XDG_DOWNLOAD_DIR=\"/srv/c-downloads/\"\n", "srv/c-downloads"},
      {"d", "XDG_DOWNLOAD_DIR=\"relative/dir\"\n", "home/d/Downloads"},
      {"e", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "home/e/Downloads"},
      {"f", "XDG_DOWNLOAD_DIR=\"$HOME/../other\"\n", "home/f/Downloads"},
      {"g", "# XDG_DOWNLOAD_DIR=\"$HOME/no\"\n  XDG_DOWNLOAD_DIR=\"$HOME/dl\"\n", "home/g/dl"},
  };
  std::ofstream passwd(root / "etc/passwd");
  // Neither account, uid 0 or 999, may show up in the result: the size check below counts the
  // cases alone.
  passwd << "root:x:0:0::/root:/bin/sh\nsvc:x:999:999::/var/svc:/bin/false\n";
  // Uids follow the order of the cases, so entry i must have owner 1000 + i; c, the third, has
  // 1002.
  int uid = 1000;
  for (const auto& c : cases) {
    passwd << c.user << ":x:" << uid << ":" << uid << "::/home/" << c.user << ":/bin/sh\n";
    fs::create_directories(root / "home" / c.user / ".config");
    if (c.user_dirs) std::ofstream(root / "home" / c.user / ".config/user-dirs.dirs") << c.user_dirs;
    ++uid;
  }
  // Closing flushes the stream; without it the scan could read a passwd file cut short.
  passwd.close();
  // A FIFO in place of the file never holds the scan.
  fs::remove(root / "home/a/.config");
  fs::create_directories(root / "home/a/.config");
  // No writer opens this FIFO, so a plain blocking open for reading would hang the test. User a
  // still gets the default folder.
  ASSERT_EQ(::mkfifo((root / "home/a/.config/user-dirs.dirs").c_str(), 0644), 0);

  auto dirs = DownloadDirsAt(root);
  ASSERT_EQ(dirs.size(), std::size(cases));
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    EXPECT_EQ(dirs[i].path, root / cases[i].want) << cases[i].user;
    EXPECT_EQ(dirs[i].owner, 1000 + static_cast<int>(i));
  }
  fs::remove_all(root);
}

TEST(LinuxDownloads, AFolderOfAnotherOwnerOrNoFolderIsRefused) {
  const fs::path root = fs::temp_directory_path() / ("vigrel-dlo-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "mine");
  std::ofstream(root / "file") << "x";
  LinuxDownloads dl(root);
  const auto me = static_cast<std::int64_t>(::geteuid());
  EXPECT_TRUE(dl.OpenFolder({root / "mine", me}));
  // The folder belongs to me, so one uid higher is a mismatch whatever account runs the test.
  EXPECT_FALSE(dl.OpenFolder({root / "mine", me + 1}));
  EXPECT_FALSE(dl.OpenFolder({root / "file", me}));
  EXPECT_FALSE(dl.OpenFolder({root / "missing", me}));
  // The quarantine is never reached through a link.
  fs::create_directory_symlink(root / "mine", root / "q");
  EXPECT_FALSE(dl.OpenQuarantine(root / "q"));
  // A missing quarantine folder is created, with access for its owner alone (0700).
  auto q = dl.OpenQuarantine(root / "real-q");
  ASSERT_TRUE(q);
  EXPECT_EQ(fs::status(root / "real-q").permissions(), fs::perms::owner_all);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vigrel::platform::linux_os
