/*
 * Writes far more than the limit to a real log file and checks from the sizes and names on disk
 * that old text is dropped by rotation. The log is process-wide, so the test closes the file and
 * turns stderr back on before it looks at the results.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/log.h"

namespace vigrel {
namespace {

namespace fs = std::filesystem;

TEST(LogFile, KeepsTheNewestLimitAndOneOldCopy) {
  const fs::path dir = fs::temp_directory_path() / ("vigrel-log-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since the files are counted
  // below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "vigrel.log";
  log::SetStderr(false);
  ASSERT_TRUE(log::SetFile(file, 4096));
  const std::string body(100, 'x');
  for (int i = 0; i < 1000; ++i) log::Printf("line {} {}", i, body);
  log::Line("the last line");
  // An empty name stops logging to the file, so nothing is written while the sizes are checked.
  ASSERT_TRUE(log::SetFile(""));
  log::SetStderr(true);
  // About 120 KB were written: only the newest part stays, in two files.
  EXPECT_LT(fs::file_size(file), 4096u);
  EXPECT_TRUE(fs::exists(dir / "vigrel.log.1"));
  EXPECT_GE(fs::file_size(dir / "vigrel.log.1"), 4096u);
  // The old copy passes the limit by less than one line: each is about 100 bytes plus its prefix,
  // so 200 is enough room.
  EXPECT_LT(fs::file_size(dir / "vigrel.log.1"), 4096u + 200u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
  std::string text;
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[8192];
    text.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_NE(text.find("the last line"), std::string::npos);

  // A file already past the limit at start is rotated when opened.
  ASSERT_TRUE(log::SetFile(dir / "vigrel.log.1", 4096));
  ASSERT_TRUE(log::SetFile(""));
  EXPECT_TRUE(fs::exists(dir / "vigrel.log.1.1"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vigrel
