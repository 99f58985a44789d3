#include <pthread.h>
#include <signal.h>

#include <csignal>

#include <atomic>
#include <thread>

#include "platform/stop_signals.h"

namespace vigrel::platform {

// SIGUSR1 and SIGUSR2 are taken too, so that a stray one never ends the
// program.
struct StopSignals::State {
  sigset_t set{}, old{};
  std::atomic<bool> done{false};
  std::thread th;
};

StopSignals::StopSignals() : s_(std::make_unique<State>()) {
  // A peer that closes its end must cost a write error, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  sigemptyset(&s_->set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&s_->set, sig);
  pthread_sigmask(SIG_BLOCK, &s_->set, &s_->old);
}

void StopSignals::Forward(std::function<void()> stop, std::function<void()> reload) {
  if (s_->th.joinable()) return;
  s_->th = std::thread([s = s_.get(), stop = std::move(stop), reload = std::move(reload)] {
    timespec wait{0, 200'000'000};
    while (!s->done.load()) {
      switch (sigtimedwait(&s->set, nullptr, &wait)) {
        case SIGINT:
        case SIGTERM:
          if (stop) stop();
          break;
        case SIGHUP:
          if (reload) reload();
          break;
        default:
          break;
      }
    }
  });
}

void StopSignals::Stop() {
  s_->done.store(true);
  if (s_->th.joinable()) s_->th.join();
}

StopSignals::~StopSignals() {
  Stop();
  pthread_sigmask(SIG_SETMASK, &s_->old, nullptr);
}

}  // namespace vigrel::platform
