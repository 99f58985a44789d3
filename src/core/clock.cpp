#include "core/clock.h"

namespace vigrel {
namespace {
class RealClock final : public Clock {
 public:
  WallTime Now() const override { return WallClock::now(); }
  MonoTime Mono() const override { return MonoClock::now(); }
};
}  // namespace

Clock& SystemClock() {
  static RealClock c;
  return c;
}

}  // namespace vigrel
