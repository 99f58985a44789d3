#pragma once
// Two clocks behind one injectable interface: the wall clock for times that
// are stored, shown or compared with stored values, and the monotonic clock
// for every interval measured inside one process.
#include <chrono>
#include <mutex>

namespace vigrel {

using WallClock = std::chrono::system_clock;
using MonoClock = std::chrono::steady_clock;
using WallTime = WallClock::time_point;
using MonoTime = MonoClock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // A monotonic reading that also counts time the machine spent asleep
  // (Linux CLOCK_BOOTTIME, Windows' tick count), for telling a changed
  // wall clock from a resume.
  virtual MonoTime Elapsed() const { return Mono(); }
};

// The real clocks.
Clock& SystemClock();

// A clock that moves only when told; Advance moves both readings together.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall = WallTime{} + std::chrono::hours(24 * 365 * 56),
                     MonoTime mono = MonoTime{} + std::chrono::hours(1000))
      : wall_(wall), mono_(mono) {}
  WallTime Now() const override {
    std::lock_guard l(mu_);
    return wall_;
  }
  MonoTime Mono() const override {
    std::lock_guard l(mu_);
    return mono_;
  }
  MonoTime Elapsed() const override {
    std::lock_guard l(mu_);
    return mono_ + slept_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    mono_ += d;
  }
  // The machine sleeping for d: the wall clock and Elapsed move, Mono stands.
  void Suspend(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    wall_ += std::chrono::duration_cast<WallClock::duration>(d);
    slept_ += d;
  }
  // Changes only the wall clock, as a user setting the system time would.
  void SetWall(WallTime t) {
    std::lock_guard l(mu_);
    wall_ = t;
  }

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  std::chrono::nanoseconds slept_{0};
};

// Milliseconds since the Unix epoch, the form of documents and the account API.
inline std::int64_t UnixMillis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline WallTime FromUnixMillis(std::int64_t ms) {
  return WallTime{} + std::chrono::duration_cast<WallClock::duration>(std::chrono::milliseconds(ms));
}

}  // namespace vigrel
