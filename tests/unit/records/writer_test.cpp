#include "records/writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "records/history.h"
#include "records/spool.h"

namespace vigrel::records {
namespace {

using namespace std::chrono;

Block blk(std::string host, std::string category = "adult") {
  Block b;
  b.at = WallTime{} + seconds(1760000000);
  b.host = std::move(host);
  b.category = std::move(category);
  b.reason = "r";
  return b;
}

// A sink the test holds shut until it opens it, recording what reaches it.
class GatedSink {
 public:
  Writer::Sink sink() {
    return [this](const PendingWrite& w) {
      std::unique_lock l(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
      hosts_.push_back(w.block.host);
    };
  }
  // Waits until the writer is inside the sink with its first record.
  void WaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_ > 0; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> hosts() {
    std::lock_guard l(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int entered_ = 0;
  std::vector<std::string> hosts_;
};

class LogLines {
 public:
  LogLines() {
    log::SetStderr(false);
    log::SetSink([this](std::string_view s) {
      std::lock_guard l(mu_);
      lines_.emplace_back(s);
    });
  }
  ~LogLines() {
    log::SetSink({});
    log::SetStderr(true);
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Writer, KeepsOrderAndWaitSeesEverything) {
  std::mutex mu;
  std::vector<std::string> seen;
  Writer w(100, nullptr, [&](const PendingWrite& p) {
    std::lock_guard l(mu);
    seen.push_back(p.block.host);
  });
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    want.push_back("h" + std::to_string(i));
    w.History("/nowhere", blk(want.back()), "none");
  }
  w.Wait();
  std::lock_guard l(mu);
  EXPECT_EQ(seen, want);
}

TEST(Writer, AtTheBoundDropsTheOldestButNeverTamper) {
  LogLines logs;
  FakeClock clock;
  GatedSink gate;
  Writer w(3, &clock, gate.sink());
  w.History("/d", blk("first"), "none");
  gate.WaitEntered();  // "first" is being written; the queue below is full at three
  w.History("/d", blk("t1", "tamper"), "host");
  w.History("/d", blk("a"), "none");
  w.History("/d", blk("b"), "none");
  w.History("/d", blk("c"), "none");            // drops "a", the oldest that is not tamper
  w.History("/d", blk("t2", "tamper"), "host");  // drops "b"
  w.History("/d", blk("t3", "tamper"), "host");  // drops "c"
  w.History("/d", blk("d"), "none");            // only tamper waits: "d" itself goes
  w.History("/d", blk("t4", "tamper"), "host");  // kept beyond the bound
  EXPECT_EQ(w.Dropped(), 4u);
  gate.Open();
  w.Wait();
  EXPECT_EQ(gate.hosts(), (std::vector<std::string>{"first", "t1", "t2", "t3", "t4"}));
  // One log line for the four drops of this minute; the next minute may say more.
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped: 1"), std::string::npos) << lines[0];
  w.Stop();  // the three not yet reported are reported at the end
  lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("dropped: 3"), std::string::npos) << lines[1];
}

TEST(Writer, StopDrainsAndLaterWritesGoStraightToDisk) {
  auto dir = std::filesystem::temp_directory_path() / ("vigrel-writer-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  {
    Writer w;
    for (int i = 0; i < 200; ++i) w.History(dir, blk("h" + std::to_string(i)), "host");
    w.Spool(dir, blk("watchdog", "tamper"));
    w.Stop();  // nothing acknowledged is lost
    EXPECT_EQ(Recent(dir, 1000).size(), 200u);
    EXPECT_EQ(Recent(dir, 1)[0].block.host, "h199");
    w.History(dir, blk("late"), "none");
    EXPECT_EQ(Recent(dir, 1)[0].block.host, "late");
  }
  auto spooled = ReadSpool(dir);
  ASSERT_EQ(spooled.size(), 1u);
  EXPECT_EQ(spooled[0].host, "watchdog");
  EXPECT_EQ(spooled[0].category, "tamper");
  std::filesystem::remove_all(dir);
}

TEST(Writer, ManyThreadsNothingLostBelowTheBound) {
  std::atomic<int> n{0};
  Writer w(100'000, nullptr, [&](const PendingWrite&) { ++n; });
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) w.History("/d", blk("x"), "none");
    });
  }
  for (auto& t : ts) t.join();
  w.Stop();
  EXPECT_EQ(n.load(), 8000);
  EXPECT_EQ(w.Dropped(), 0u);
}

}  // namespace
}  // namespace vigrel::records
