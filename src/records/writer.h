#pragma once
// The records' writer: history lines and spooled findings are written by
// one thread of their own, in the order they were handed over, so that a
// resolver thread never waits on the disk. The queue is bounded: when the
// disk falls that far behind, the oldest waiting record that is not a
// "tamper" finding is dropped (one log line a minute says how many);
// tamper findings are never dropped. Stop writes everything still waiting.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "records/block.h"

namespace vigrel::records {

// One write waiting for the disk.
struct PendingWrite {
  enum class Kind { History, Spool };
  Kind kind = Kind::History;
  std::filesystem::path dir;
  Block block;
  std::string sent_as;  // History only
  std::int64_t seq = 0;  // History only
};

class Writer {
 public:
  static constexpr std::size_t kBound = 10'000;
  static constexpr auto kDropLogEvery = std::chrono::minutes(1);

  // sink performs one write (unset: AppendLog or Spool); clock paces the
  // drop log line (null: the system clock).
  using Sink = std::function<void(const PendingWrite&)>;
  explicit Writer(std::size_t bound = kBound, Clock* clock = nullptr, Sink sink = {});
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends a line to dir's history.
  void History(const std::filesystem::path& dir, const Block& b, std::string_view sent_as, std::int64_t seq = 0);
  // Adds a finding to dir's spool.
  void Spool(const std::filesystem::path& dir, const Block& b);
  // Returns once everything handed over before the call is written.
  void Wait();
  // Writes everything waiting and ends the thread. Later writes are made
  // at once on the caller's thread.
  void Stop();
  // Records dropped since the start.
  std::uint64_t Dropped() const;

 private:
  void put(PendingWrite w);
  void countDropLocked();
  void run();

  const std::size_t bound_;
  Clock* clock_;
  Sink sink_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PendingWrite> q_;
  std::uint64_t queued_ = 0;   // handed over, ever
  std::uint64_t written_ = 0;  // written or dropped, ever
  std::uint64_t dropped_ = 0;
  std::uint64_t unlogged_ = 0;  // dropped since the last log line
  std::optional<MonoTime> last_log_;
  bool stop_ = false;
  bool stopped_ = false;
  std::thread th_;
};

}  // namespace vigrel::records
