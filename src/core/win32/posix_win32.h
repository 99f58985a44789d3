#pragma once
// The POSIX calls of core/posix.h for the Windows build. Files are always
// opened in binary mode and never inherited by child processes; a rename
// replaces its target, as it does on Linux; mode bits only decide the
// read-only attribute.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif
// Directories cannot be opened (nor synced) through the C runtime: opening
// one with this flag fails like a missing file, which callers ignore.
// Sockets are made without inheritance (the runner hands children only
// their three standard handles).
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif
// Windows opens a symbolic link's target; the folders these files live in
// admit no one else to plant one.
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0
#endif
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x40000000
#endif

inline int open(const wchar_t* path, int flags, int mode = 0600) {
  if (flags & O_DIRECTORY) {
    errno = ENOENT;
    return -1;
  }
  return _wopen(path, flags | _O_BINARY | _O_NOINHERIT, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD);
}
inline int fsync(int fd) { return _commit(fd); }
inline int fchmod(int, int) { return 0; }
inline int chmod(const wchar_t* path, int mode) { return _wchmod(path, (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD); }
inline int stat(const wchar_t* path, struct stat* out) {
  struct _stat64 st;
  if (_wstat64(path, &st) != 0) return -1;
  *out = {};
  out->st_mode = st.st_mode;
  out->st_size = static_cast<decltype(out->st_size)>(st.st_size);
  out->st_mtime = static_cast<decltype(out->st_mtime)>(st.st_mtime);
  out->st_nlink = st.st_nlink;
  return 0;
}
inline int unlink(const wchar_t* path) { return _wunlink(path); }
inline int rename(const wchar_t* from, const wchar_t* to) {
  if (MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
  errno = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return -1;
}

// Whole-file advisory locks over LockFileEx.
#ifndef LOCK_SH
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
#endif
inline int flock(int fd, int op) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  BOOL ok;
  if (op & LOCK_UN) {
    ok = UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
  } else {
    DWORD flags = (op & LOCK_EX ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (op & LOCK_NB ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    ok = LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at);
  }
  if (ok) return 0;
  errno = GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
  return -1;
}

namespace vigrel {
// Sockets as in core/posix.h. Winsock reports its own codes; the ones the
// callers tell apart become their errno values, with the Linux texts, so a
// problem reads the same on both systems.
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
inline constexpr int kShutWrite = SD_SEND;
inline int SocketErrno() {
  switch (WSAGetLastError()) {
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINTR: return EINTR;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEACCES: return EACCES;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    default: return EIO;
  }
}
inline std::string SocketErrorText(int err) {
  switch (err) {
    case EWOULDBLOCK: return "Resource temporarily unavailable";
    case EINTR: return "Interrupted system call";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNRESET: return "Connection reset by peer";
    case EADDRINUSE: return "Address already in use";
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case EACCES: return "Permission denied";
    case EMFILE: return "Too many open files";
    case ENOBUFS: return "No buffer space available";
    case EAFNOSUPPORT: return "Address family not supported by protocol";
    default: return "Input/output error";
  }
}
inline bool socketNonBlocking(SocketFd s) {
  u_long on = 1;
  return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
inline SocketFd OpenSocket(int family, int type, int protocol) {
  SocketFd s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET && !socketNonBlocking(s)) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}
inline SocketFd AcceptSocket(SocketFd l, sockaddr* peer, socklen_t* len) {
  SocketFd s = ::accept(l, peer, len);
  if (s == INVALID_SOCKET) return s;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  if (!socketNonBlocking(s)) {
    ::closesocket(s);
    WSASetLastError(WSAENOBUFS);
    return INVALID_SOCKET;
  }
  return s;
}
inline void CloseSocket(SocketFd s) { ::closesocket(s); }
inline int PollSockets(pollfd* fds, std::size_t n, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
}
inline long SocketRecv(SocketFd s, char* buf, std::size_t n) {
  return ::recv(s, buf, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
}
inline long SocketSend(SocketFd s, const char* buf, std::size_t n) {
  return ::send(s, buf, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
}
// Windows lets a second program bind a port taken with SO_REUSEADDR; the
// exclusive option refuses it (and binds at once past TIME_WAIT anyway).
inline void ExclusiveRebind(SocketFd s) {
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

inline long TmOffset(const std::tm& tm) {
  // Local civil time read back as if it were UTC, minus the moment itself.
  std::tm copy = tm;
  std::time_t as_utc = _mkgmtime(&copy);
  copy = tm;
  std::time_t moment = std::mktime(&copy);
  return static_cast<long>(as_utc - moment);
}
}  // namespace vigrel
