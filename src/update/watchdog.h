#pragma once
// The watchdog: a second service that every few seconds puts back an update
// that did not prove itself, keeps the agent's service registered and
// running, reports restarts as tamper findings (spooled for the agent), and
// notices an agent that stopped checking in.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>

#include "core/clock.h"
#include "core/error.h"
#include "platform/platform.h"
#include "records/ticks.h"
#include "update/update.h"

namespace vigrel::update {

inline constexpr std::string_view kWatchdogServiceName = "LumivaleVigrelWatchdog";
inline constexpr std::string_view kAliveFile = "alive";
inline constexpr std::chrono::seconds kWatchdogTick{10};
// Restarts closer together than this form one series, reported at its first
// and fifth restart only.
inline constexpr std::chrono::seconds kRestartSeries{600};
inline constexpr std::chrono::seconds kCheckInLimit{180};

inline constexpr std::string_view kStoppedReason = "Vigrel had been stopped. The watchdog restarted it.";
inline constexpr std::string_view kRemovedReason =
    "Vigrel's service had been removed or disabled. The watchdog restored it.";

struct WatchdogOptions {
  std::filesystem::path dir;           // configuration directory
  std::filesystem::path install_path;  // empty: platform::InstallPath()
  platform::Services* services = nullptr;  // required
  FileSystem* files = nullptr;             // SystemFiles() when null
  Clock* clock = nullptr;                  // SystemClock() when null
  records::TickFactory ticks;              // unset: real ticks
  std::chrono::nanoseconds tick = kWatchdogTick;
  std::chrono::nanoseconds rollback_after = kRollbackAfter;
};

// One watchdog with its memory of restarts.
class Watchdog {
 public:
  explicit Watchdog(WatchdogOptions opt);
  // One pass: rollback, repair, query, then a restart or the check-in.
  void Pass();

 private:
  void rollback();
  void checkIn();

  WatchdogOptions opt_;
  Clock& clock_;
  std::optional<MonoTime> last_restart_;
  int restarts_ = 0;
};

// Logs its start, then a pass every tick (the first one tick after the
// start; late ticks are dropped) until stop is requested; then no error.
Status RunWatchdog(std::stop_token stop, WatchdogOptions opt);

}  // namespace vigrel::update
