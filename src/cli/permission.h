#pragma once
// What stands in front of removal, leaving an account and changing this
// device's own settings: the uninstall code (online, else offline against
// the signed policy), the guardian's permission, or the removal PIN, with
// the lockout after wrong attempts.
#include <optional>
#include <string>

#include "cli/cli.h"
#include "config/config.h"
#include "trust/envelope.h"

namespace vigrel::cli {

// Nothing when this process may change the system; otherwise the message
// that says how to run it so.
Status needAdmin(const Env& env);
// The computer's name, "Computer" when it cannot be read.
std::string hostname(const Env& env);
// A device counts as connected when it holds an account token.
inline bool connected(const config::Config& cfg) { return !cfg.token.empty(); }

// Permission to remove the program or leave the account: the release to
// keep as proof (none when none is needed). Only the lockout record and a
// queued tamper event are written before permission is granted; a PIN in
// the older form is re-stored in cfg (the caller's save keeps it).
Result<std::optional<config::Release>> checkRemoval(const Env& env, const std::filesystem::path& dir,
                                                    config::Config& cfg, const std::string& code,
                                                    const std::string& pin);
// Permission to change local settings.
Status checkPIN(const Env& env, const std::filesystem::path& dir, config::Config& cfg, const std::string& pin);
// The guardian's permission for removal, judged at its document's own issue
// time: the signed guardian document, or none.
std::optional<trust::Envelope> guardianAllowsRemoval(const Env& env, const config::Config& cfg);

}  // namespace vigrel::cli
