#pragma once
// Command handlers, one file per command family.
#include "cli/cli.h"

namespace vigrel::cli {

Status cmdCheck(const Args& args, const Env& env);
Status cmdRules(const Args& args, const Env& env);
Status cmdRun(const Args& args, const Env& env);
Status cmdInstall(const Args& args, const Env& env);
Status cmdConnect(const Args& args, const Env& env);
Status cmdUninstall(const Args& args, const Env& env);
Status cmdLocalOnly(const Args& args, const Env& env);
Status cmdSet(const Args& args, const Env& env);
Status cmdAllow(const Args& args, const Env& env);
Status cmdStatus(const Args& args, const Env& env);
Status cmdHistory(const Args& args, const Env& env);
Status cmdWatchdog(const Args& args, const Env& env);

// Whether the command table has name.
bool HasCommand(const std::string& name);

}  // namespace vigrel::cli
