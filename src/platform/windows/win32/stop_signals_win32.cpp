// Console control events. The system calls the handler on a thread of its
// own; for close, logoff and shutdown it ends the process when the handler
// returns, so the handler waits (briefly) for the program to finish.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>

#include "platform/stop_signals.h"

namespace vigrel::platform {

struct StopSignals::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> stop;
  bool ended = false;
};

namespace {

// The system's handler takes no context: the one live instance.
std::mutex g_mu;
StopSignals::State* g_state = nullptr;

// The system gives about 5 seconds after a close event.
constexpr std::chrono::milliseconds kCloseWait{4500};

BOOL WINAPI onControl(DWORD type) {
  std::unique_lock gl(g_mu);
  StopSignals::State* s = g_state;
  if (!s) return FALSE;
  std::unique_lock l(s->mu);
  if (!s->stop) return FALSE;
  s->stop();
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      gl.unlock();
      s->cv.wait_for(l, kCloseWait, [s] { return s->ended; });
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

StopSignals::StopSignals() : s_(std::make_unique<State>()) {
  std::lock_guard gl(g_mu);
  g_state = s_.get();
  SetConsoleCtrlHandler(onControl, TRUE);
}

void StopSignals::Forward(std::function<void()> stop, std::function<void()>) {
  std::lock_guard l(s_->mu);
  s_->stop = std::move(stop);
}

void StopSignals::Stop() {
  {
    std::lock_guard l(s_->mu);
    s_->ended = true;
    s_->stop = nullptr;
  }
  s_->cv.notify_all();
}

StopSignals::~StopSignals() {
  Stop();
  std::lock_guard gl(g_mu);
  SetConsoleCtrlHandler(onControl, FALSE);
  g_state = nullptr;
}

}  // namespace vigrel::platform
