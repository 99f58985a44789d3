#pragma once
// The command line: dispatch on the first argument, exit statuses, usage.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "account/account.h"
#include "core/clock.h"
#include "core/error.h"
#include "platform/platform.h"

namespace vigrel::cli {

// What every command handler gets besides its arguments. Handlers take the
// configuration directory, the operating system, the time and the account
// service's connection seams from here, never from the environment or
// platform::Native(): main builds the real ones, tests their own.
struct Env {
  platform::Platform& platform;
  std::filesystem::path config_dir;
  Clock& clock = SystemClock();
  account::Transport transport;  // empty: the account client's own connections
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // Where `answering` asks for the health name, and the local API.
  std::string probe = "127.0.0.1:53";
  std::string local_api = "127.0.0.1:47110";
  // Install's waits (tests pass one that returns at once).
  std::function<void(std::chrono::milliseconds)> sleep{};
  // The installed files (the platform's paths when empty).
  std::filesystem::path install_path{}, watchdog_path{}, tray_path{};

  platform::Platform& plat() const { return platform; }
  WallTime now() const { return clock.Now(); }
  void pause(std::chrono::milliseconds d) const;
  std::filesystem::path installPath() const;
  std::filesystem::path watchdogPath() const;
  std::filesystem::path trayPath() const;
};

using Args = std::vector<std::string>;

// A handler that must end the process with a particular status without the
// "Error:" line (option errors: 2, help: 0, a console agent updating: 75)
// returns an error carrying this detail.
struct ExitStatus {
  int code;
};
Error ExitWith(int code);

// The usage text, exactly as `help` prints it.
std::string UsageText();
std::string VersionLine();

// Runs the command line; returns the process exit status.
int Dispatch(const Args& argv, const Env& env);
int Main(int argc, char** argv);

}  // namespace vigrel::cli
