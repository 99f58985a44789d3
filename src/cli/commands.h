#pragma once
// Command handlers, one file per command family.
#include "cli/cli.h"

namespace vigrel::cli {

Status cmdCheck(const Args& args, const Env& env);
Status cmdRules(const Args& args, const Env& env);
Status cmdRun(const Args& args, const Env& env);

}  // namespace vigrel::cli
