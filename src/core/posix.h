#pragma once
// The POSIX calls the portable layers use for files, processes, times and
// address texts. Linux has them; the Windows build gets the same calls over
// the C runtime and Win32, taking the wide paths std::filesystem gives there
// (core/win32/posix_win32.h). This is the one place that differs.
#if defined(_WIN32)
#include "core/win32/posix_win32.h"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace vigrel {
// The local time's offset from UTC in seconds.
inline long TmOffset(const std::tm& tm) { return tm.tm_gmtoff; }
}  // namespace vigrel
#endif
