// Real processes on Linux: posix_spawn with the tool's own argument vector,
// /dev/null as standard input, one pipe each for standard output and error.
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/linux/linux.h"
#include "platform/runner.h"

extern char** environ;

namespace vigrel::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// After the program has exited, its output is read for at most this long:
// a process it left behind may hold the pipes open indefinitely.
constexpr std::chrono::milliseconds kDrainAfterExit{1000};
// How often a running program is checked for having exited.
constexpr int kReapPollMs = 100;

// "no such file or directory": the system's wording, first letter lowered.
std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// sigdescr_np gives null for a number it does not know, and the bare number is shown then.
// SIGKILL, described as "Killed", becomes "killed", so exitReason says "signal: killed".
std::string signalText(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  return lowerFirst(d);
}

std::string exitReason(int wstatus) {
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    std::string s = "signal: " + signalText(WTERMSIG(wstatus));
    if (WCOREDUMP(wstatus)) s += " (core dumped)";
    return s;
  }
  return fmt::format("exit status {}", wstatus);
}

// The wait for poll, from 0 once t has passed up to about kReapPollMs. The cast drops fractions,
// so one is added: with 0.4 ms left the result is 1, not 0, and the loop does not spin until the
// deadline. 40 ms left gives 41, 250 ms gives 100.
int msUntil(SteadyClock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (d < 0) return 0;
  return d > kReapPollMs ? kReapPollMs : static_cast<int>(d) + 1;
}

// Runs one program to its end and returns its standard output with a status. Run starts the child,
// collect reads both pipes and watches the deadline, and the wait status then decides between
// success and a failure text built from both outputs. Each call has its own pipes and buffers;
// only the options are shared.
class ProcessRunner final : public Runner {
 public:
  explicit ProcessRunner(RunnerOptions opt) : opt_(opt) {}

  RunResult Run(const std::string& name, const std::vector<std::string>& args) override {
    std::string path = name;
    // A bare name is looked up in FindTool's fixed system folders, not in PATH; a name with a
    // slash is used as it stands.
    if (name.find('/') == std::string::npos) {
      path = linux_os::FindTool(name);
      if (path.empty()) return fail(name, args, NotFoundReason(name), "", "");
    }

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of a program started by another thread meanwhile, which
    // would otherwise hold the pipe open and delay its end. The copies made by dup2 as 1 and 2 do
    // not carry the flag.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(name, args, startError(path, errno), "", "");
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close(out_pipe[0]);
      close(out_pipe[1]);
      return fail(name, args, startError(path, e), "", "");
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child performs these actions in the order they are added, so the closing of everything
    // from 3 up has to come after the dup2 calls that still need the pipe ends.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // Descriptors other modules forgot to mark close-on-exec stay here.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The tool starts with default signal handling and nothing blocked,
    // whatever this process set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_s;
    argv_s.reserve(args.size() + 1);
    argv_s.push_back(name);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_s, which must not change or go away before the spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself and does not report through errno, hence rc in
    // the failure below.
    int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent's copies of the write ends have to go, or the reads would never see the end of
    // the output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
      close(out_pipe[0]);
      close(err_pipe[0]);
      return fail(name, args, startError(path, rc), "", "");
    }

    std::string out, err;
    bool killed = false;
    int wstatus = 0;
    bool reaped = false;
    collect(pid, out_pipe[0], err_pipe[0], out, err, killed, reaped, wstatus);
    // Both pipes can close before the exit was noticed. This wait fetches the status and leaves no
    // zombie; a signal that interrupts it only repeats it.
    if (!reaped) {
      while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }

    if (!killed && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return {std::move(out), Ok()};
    std::string reason = exitReason(wstatus);
    // The limit can pass just as the program finishes with status 0. The run still counts as
    // failed, and "exit status 0" would be a misleading reason.
    if (killed && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) reason = "context deadline exceeded";
    RunResult r;
    // The failure text reads out, so it has to be built before out is moved into the result.
    r.status = Fail(RunFailure(name, args, reason, out, err, opt_.detail_limit));
    r.output = std::move(out);
    return r;
  }

 private:
  RunResult fail(const std::string& name, const std::vector<std::string>& args, const std::string& reason,
                 const std::string& out, const std::string& err) {
    return {out, Fail(RunFailure(name, args, reason, out, err, opt_.detail_limit))};
  }

  static std::string startError(const std::string& path, int e) {
    return fmt::format("fork/exec {}: {}", path, lowerFirst(strerrordesc_np(e) ? strerrordesc_np(e) : "error"));
  }

  // Reads both pipes until they close, killing the program at the limit.
  void collect(pid_t pid, int out_fd, int err_fd, std::string& out, std::string& err, bool& killed, bool& reaped,
               int& wstatus) {
    std::optional<SteadyClock::time_point> deadline;
    if (opt_.limit) deadline = SteadyClock::now() + *opt_.limit;
    std::optional<SteadyClock::time_point> drain_until;
    // A closed pipe gets descriptor -1, which poll skips and the loop condition counts as
    // finished.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* bufs[2] = {&out, &err};
    char chunk[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
      // Waking at least every 100 ms matters because an exit does not show on the pipes while a
      // descendant holds them open.
      int timeout = kReapPollMs;
      if (deadline && !killed) timeout = std::min(timeout, msUntil(*deadline));
      if (drain_until) timeout = std::min(timeout, msUntil(*drain_until));
      int n = poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < 2 && n > 0; ++i) {
        // At the end of a pipe poll may report only POLLHUP; the read then returns 0 and closes
        // it. Reading both pipes in turn keeps a program from blocking on a full one while the
        // other is awaited.
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          bufs[i]->append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
      auto now = SteadyClock::now();
      if (deadline && !killed && now >= *deadline) {
        // The loop goes on after the kill, so what the program had already written still reaches
        // the result.
        kill(pid, SIGKILL);
        killed = true;
      }
      if (!reaped && waitpid(pid, &wstatus, WNOHANG) == pid) {
        reaped = true;
        // An exit noticed at 2.0 s lets the reading go on until 3.0 s at the latest, or until both
        // pipes close.
        drain_until = now + kDrainAfterExit;
      }
      if (drain_until && now >= *drain_until) break;
    }
    for (auto& f : fds) {
      if (f.fd >= 0) close(f.fd);
    }
  }

  RunnerOptions opt_;
};

}  // namespace

std::unique_ptr<Runner> NewProcessRunner(RunnerOptions opt) { return std::make_unique<ProcessRunner>(opt); }

}  // namespace vigrel::platform

#endif  // !_WIN32
