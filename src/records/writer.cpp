#include "records/writer.h"

#include <algorithm>

#include "core/findings.h"
#include "core/log.h"
#include "records/history.h"
#include "records/spool.h"

namespace vigrel::records {
namespace {

constexpr std::string_view kDropNotice = "block records are arriving faster than the disk takes them; dropped";

void writeToDisk(const PendingWrite& w) {
  if (w.kind == PendingWrite::Kind::History) {
    AppendLog(w.dir, w.block, w.sent_as, w.seq);
  } else if (auto st = Spool(w.dir, w.block.category, w.block.host, w.block.reason, w.block.at); !st) {
    log::Printf("spool: {}", st.error());
  }
}

}  // namespace

Writer::Writer(std::size_t bound, Clock* clock, Sink sink)
    : bound_(bound == 0 ? 1 : bound),
      clock_(clock ? clock : &SystemClock()),
      sink_(sink ? std::move(sink) : Sink(writeToDisk)),
      th_([this] { run(); }) {}

Writer::~Writer() { Stop(); }

void Writer::History(const std::filesystem::path& dir, const Block& b, std::string_view sent_as, std::int64_t seq) {
  put(PendingWrite{PendingWrite::Kind::History, dir, b, std::string(sent_as), seq});
}

void Writer::Spool(const std::filesystem::path& dir, const Block& b) {
  put(PendingWrite{PendingWrite::Kind::Spool, dir, b, {}});
}

void Writer::put(PendingWrite w) {
  std::unique_lock l(mu_);
  if (stopped_) {
    // Nothing runs behind us any more: write on this thread.
    l.unlock();
    sink_(w);
    return;
  }
  ++queued_;
  if (q_.size() >= bound_) {
    auto victim = std::find_if(q_.begin(), q_.end(), [](const PendingWrite& p) { return p.block.category != category::kTamper; });
    if (victim != q_.end()) {
      q_.erase(victim);
      countDropLocked();
    } else if (w.block.category != category::kTamper) {
      // Everything waiting is a tamper finding: the newcomer is the one to go.
      countDropLocked();
      return;
    }
    // A tamper finding over a queue of them is kept beyond the bound.
  }
  q_.push_back(std::move(w));
  cv_.notify_all();
}

void Writer::countDropLocked() {
  ++dropped_;
  ++unlogged_;
  ++written_;
  MonoTime now = clock_->Mono();
  if (!last_log_ || now - *last_log_ >= kDropLogEvery) {
    log::Printf("{}: {}", kDropNotice, unlogged_);
    unlogged_ = 0;
    last_log_ = now;
  }
  cv_.notify_all();
}

void Writer::run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !q_.empty(); });
    if (q_.empty()) {
      // Only an empty queue ends the thread, and under the same lock that
      // puts send later writes inline: nothing handed over is left behind.
      stopped_ = true;
      cv_.notify_all();
      return;
    }
    PendingWrite w = std::move(q_.front());
    q_.pop_front();
    l.unlock();
    sink_(w);
    l.lock();
    ++written_;
    cv_.notify_all();
  }
}

void Writer::Wait() {
  std::unique_lock l(mu_);
  const std::uint64_t target = queued_;
  cv_.wait(l, [&] { return written_ >= target || stopped_; });
}

void Writer::Stop() {
  {
    std::lock_guard l(mu_);
    if (stop_) return;
    stop_ = true;
    cv_.notify_all();
  }
  th_.join();
  std::lock_guard l(mu_);
  if (unlogged_ > 0) log::Printf("{}: {}", kDropNotice, unlogged_);
  unlogged_ = 0;
}

std::uint64_t Writer::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

}  // namespace vigrel::records
