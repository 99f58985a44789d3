#pragma once
// The command line: dispatch on the first argument, exit statuses, usage.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace vigrel::cli {

// What every command handler gets besides its arguments. Handlers take the
// configuration directory from here, never from the environment.
struct Env {
  std::filesystem::path config_dir;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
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
