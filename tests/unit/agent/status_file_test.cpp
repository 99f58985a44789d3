#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/status_file.h"
#include "core/files.h"

using namespace vigrel;
using namespace vigrel::agent;

namespace {

TEST(StatusFile, WritesAndReadsBack) {
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-status-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  AgentStatus s;
  s.version = "0.2.0+x";
  s.pid = 42;
  s.problem = std::string(kPort53Problem);
  ASSERT_TRUE(WriteStatusFile(dir, s));
  auto text = ReadFile(dir / kStatusFile);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"listen\": null"), std::string::npos);
  EXPECT_EQ(text->find("captive"), std::string::npos);  // left out when false
  EXPECT_EQ(text->substr(0, 2), "{\n");
  auto back = ReadStatus(dir);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->listen.has_value());
  EXPECT_EQ(back->problem, kPort53Problem);

  s.listen = std::vector<std::string>{"127.0.0.1:53"};
  s.problem.clear();
  s.captive = true;
  ASSERT_TRUE(WriteStatusFile(dir, s));
  back = ReadStatus(dir);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->listen.has_value());
  EXPECT_EQ(back->listen->front(), "127.0.0.1:53");
  EXPECT_TRUE(back->captive);
  EXPECT_FALSE(std::filesystem::exists(dir / "status.json.tmp"));

  ASSERT_TRUE(WriteFileAtomic(dir / kStatusFile, "{broken"));
  EXPECT_FALSE(ReadStatus(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
