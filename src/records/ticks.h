#pragma once
// The tick source of a periodic loop (the agent's main loop, the watchdog):
// real fixed-rate ticks, or ticks a test gives by hand.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vigrel::records {

// Delivers the main loop's ticks.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // Starts calling tick every period until Stop.
  virtual void Start(std::function<void()> tick) = 0;
  virtual void Stop() = 0;
  // The main loop has handled one tick (tests wait for it).
  virtual void Handled() {}
};
using TickFactory = std::function<std::unique_ptr<TickSource>(std::chrono::nanoseconds period)>;

// Fixed-rate ticks on the steady clock, without jitter; a tick that comes
// while the previous one is still pending is dropped.
std::unique_ptr<TickSource> NewRealTicks(std::chrono::nanoseconds period);

// Ticks given by hand: Tick() delivers one and waits until the loop has
// handled it; WaitStarted() waits until the loop has started its ticker.
class ManualTicks final : public TickSource {
 public:
  void Start(std::function<void()> tick) override;
  void Stop() override;
  void Handled() override;
  // False when the ticker was stopped or not started within limit.
  bool Tick(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
  bool WaitStarted(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
  int handled();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> tick_;
  bool started_ = false;
  bool stopped_ = false;
  int handled_ = 0;
};

}  // namespace vigrel::records
