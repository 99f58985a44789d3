#pragma once
// Pieces of install and connect that other commands use too.
#include <filesystem>
#include <string>

#include "cli/cli.h"

namespace vigrel::cli {

// Whether the agent answers the health-check name at env.probe (UDP,
// 2 seconds) with 127.0.0.1 first.
bool answering(const Env& env);
// Installs a copy of src at dst with the platform's copy, its folders made
// first; the same file is left alone.
Status copyFile(const Env& env, const std::filesystem::path& src, const std::filesystem::path& dst);
// Installs the tray program when it lies beside source.
void installTray(const Env& env, const std::filesystem::path& source);
// Enrols the device whose configuration lives in dir.
Status connect(const Env& env, const std::filesystem::path& dir, const std::string& code);

}  // namespace vigrel::cli
