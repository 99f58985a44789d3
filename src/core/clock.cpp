/*
 * Reads the system's real clocks through one stateless object, built on the first SystemClock call
 * and shared by all callers.
 */
#include "core/clock.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace vigrel {
namespace {
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return WallClock::now(); }
  MonoTime Mono() const override { return MonoClock::now(); }
  MonoTime Elapsed() const override {
#if defined(_WIN32)
    return MonoTime{} + std::chrono::milliseconds(GetTickCount64());
#elif defined(CLOCK_BOOTTIME)
    timespec ts{};
    if (clock_gettime(CLOCK_BOOTTIME, &ts) == 0) {
      return MonoTime{} + std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    // Reached when the kernel refuses CLOCK_BOOTTIME; time asleep is then not counted.
    return Mono();
#else
    return Mono();
#endif
  }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

}  // namespace vigrel
