#pragma once
// The POSIX calls the portable layers use for files, processes, times,
// address texts and plain sockets. Linux has them; the Windows build gets the same calls over
// the C runtime and Win32, taking the wide paths std::filesystem gives there
// (core/win32/posix_win32.h). This is the one place that differs.
#if defined(_WIN32)
#include "core/win32/posix_win32.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

namespace vigrel {
// The local time's offset from UTC in seconds.
inline long TmOffset(const std::tm& tm) { return tm.tm_gmtoff; }

// Sockets: every one non-blocking and kept from child processes; errors
// come back as errno values on both systems.
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
inline constexpr int kShutWrite = SHUT_WR;
inline int SocketErrno() { return errno; }
inline std::string SocketErrorText(int err) { return std::strerror(err); }
inline SocketFd OpenSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
}
inline SocketFd AcceptSocket(SocketFd l, sockaddr* peer, socklen_t* len) {
  return ::accept4(l, peer, len, SOCK_CLOEXEC | SOCK_NONBLOCK);
}
inline void CloseSocket(SocketFd s) { ::close(s); }
inline int PollSockets(pollfd* fds, std::size_t n, int timeout_ms) { return ::poll(fds, n, timeout_ms); }
inline long SocketRecv(SocketFd s, char* buf, std::size_t n) { return ::recv(s, buf, n, 0); }
inline long SocketSend(SocketFd s, const char* buf, std::size_t n) { return ::send(s, buf, n, MSG_NOSIGNAL); }
// A listener that restarts binds at once despite old connections in
// TIME_WAIT, and no other program may bind the port beside it (so never
// SO_REUSEPORT).
inline void ExclusiveRebind(SocketFd s) {
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}
}  // namespace vigrel
#endif
