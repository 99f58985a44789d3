/*
 * Checks that a socket mark really reaches the kernel when the process may set it, and that a
 * refusal does no harm when it may not. Both tests need root and are skipped without it; the
 * second gives root up in a child process, so the test runner keeps its own rights.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/log.h"
#include "core/socket_mark.h"

namespace vigrel {
namespace {

unsigned int markOf(int fd) {
  unsigned int v = 0;
  socklen_t n = sizeof v;
  // A failed read returns all ones, so it can't pass for 0, which means no mark.
  if (getsockopt(fd, SOL_SOCKET, SO_MARK, &v, &n) != 0) return 0xffffffff;
  return v;
}

TEST(SocketMark, PrivilegedProcessMarksItsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting a socket mark needs root";
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(MarkSocket(fd, kAgentSocketMark));
  EXPECT_EQ(markOf(fd), kAgentSocketMark);
  ::close(fd);
}

// Unprivileged, every socket is refused alike: the socket still works,
// and the refusal is logged once, not once per socket.
TEST(SocketMark, RefusalLoggedOnceAndSocketKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Sets the real, effective and saved ids together, so root can't come back. From here on each
    // failure has its own exit code, 10 to 15, which tells the parent the step that failed.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    int lines = 0;
    std::string last;
    log::SetStderr(false);
    log::SetSink([&](std::string_view l) {
      ++lines;
      last = l;
    });
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) ::_exit(11);
      if (MarkSocket(fd, kAgentSocketMark)) ::_exit(12);
      if (markOf(fd) != 0) ::_exit(13);
      ::close(fd);
    }
    if (!MarkSocket(0, 0)) ::_exit(14);  // no mark asked: nothing to refuse
    // Three refusals must have given exactly one line.
    if (lines != 1 || last.find("socket mark: Operation not permitted") == std::string::npos) ::_exit(15);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vigrel
