#include "core/socket_mark.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include "core/log.h"

namespace vigrel {

bool MarkSocket([[maybe_unused]] std::intptr_t fd, std::uint32_t mark) {
  if (mark == 0) return true;
#if defined(__linux__)
  const unsigned int v = mark;
  if (setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_MARK, &v, sizeof v) == 0) return true;
  const int err = errno;
  // Every socket of the process would fail alike: one line says it.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) log::Printf("socket mark: {}", std::strerror(err));
  return false;
#else
  return true;
#endif
}

}  // namespace vigrel
