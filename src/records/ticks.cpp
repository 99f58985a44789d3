/*
 * Provides two tick sources behind one interface. The real one runs the callback on its own thread
 * against a steady-clock schedule until it is stopped. The manual one stores the callback and runs
 * it on the thread that calls Tick, which then waits for Handled to raise a counter.
 */
#include "records/ticks.h"

#include <stop_token>
#include <thread>

namespace vigrel::records {

namespace {

class RealTicks final : public TickSource {
 public:
  explicit RealTicks(std::chrono::nanoseconds period) : period_(period) {}
  ~RealTicks() override { Stop(); }

  void Start(std::function<void()> tick) override {
    th_ = std::jthread([this, tick = std::move(tick)](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      auto next = std::chrono::steady_clock::now() + period_;
      std::unique_lock l(m);
      while (!stop.stop_requested()) {
        (void)cv.wait_until(l, stop, next, [] { return false; });
        if (stop.stop_requested()) break;
        tick();
        next += period_;
        // A loop that fell behind skips the missed ticks instead of
        // delivering a burst.
        auto now = std::chrono::steady_clock::now();
        // With a 10 s period and a tick due at 10 s that ends at 35 s, next is 20 and moves to 45.
        if (next <= now) next = now + period_;
      }
    });
  }
  // Waits for a tick in progress to return, so it must not be called from inside tick.
  void Stop() override {
    if (th_.joinable()) {
      th_.request_stop();
      th_.join();
    }
  }

 private:
  std::chrono::nanoseconds period_;
  std::jthread th_;
};

}  // namespace

std::unique_ptr<TickSource> NewRealTicks(std::chrono::nanoseconds period) {
  return std::make_unique<RealTicks>(period);
}

void ManualTicks::Start(std::function<void()> tick) {
  std::lock_guard l(mu_);
  tick_ = std::move(tick);
  started_ = true;
  cv_.notify_all();
}

void ManualTicks::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void ManualTicks::Handled() {
  std::lock_guard l(mu_);
  ++handled_;
  cv_.notify_all();
}

bool ManualTicks::WaitStarted(std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return started_ || stopped_; }) && started_ && !stopped_;
}

bool ManualTicks::Tick(std::chrono::milliseconds limit) {
  std::function<void()> tick;
  int before = 0;
  {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, limit, [&] { return started_ || stopped_; }) || stopped_) return false;
    tick = tick_;
    before = handled_;
  }
  // Called without the lock, since the callback may call Handled, which takes mu_; before was read
  // earlier so that such a call counts.
  tick();
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] { return handled_ > before || stopped_; }) && handled_ > before;
}

int ManualTicks::handled() {
  std::lock_guard l(mu_);
  return handled_;
}

}  // namespace vigrel::records
