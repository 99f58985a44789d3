#pragma once
// Starts a test server process (the DoH fault server, the unbound DoH
// helper) and stops it again. The server prints "PORT <n>" on standard
// output once it is ready; it is stopped with SIGTERM when the object dies
// and also exits by itself when its standard input closes. Tests only.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace vigrel::testsupport {

class ServerProcess {
 public:
  // argv[0] is the program; waits up to wait_ms for the PORT line.
  explicit ServerProcess(const std::vector<std::string>& argv, int wait_ms = 15000) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
    port_ = readPort(wait_ms);
    if (port_ <= 0) {
      Stop();
      throw std::runtime_error("server did not report a port: " + argv[0] + "\n" + seen_);
    }
  }
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stdin_ >= 0) close(stdin_), stdin_ = -1;
    if (out_ >= 0) close(out_), out_ = -1;
  }

 private:
  int readPort(int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      char c;
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) return -1;
      seen_ += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("PORT ", 0) == 0) return std::stoi(line.substr(5));
      line.clear();
    }
    return -1;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string seen_;
};

}  // namespace vigrel::testsupport
