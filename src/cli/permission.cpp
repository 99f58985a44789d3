/*
 * Decides whether a removal or a change of settings may go ahead. An attempt is refused while the
 * lockout still has time to run; after that the proof is tested: an uninstall code, the guardian's
 * signed document or the PIN. A wrong attempt is first counted in the lockout record, then queued
 * as a tamper finding, and the caller gets an error that may name the wait. The checks change cfg
 * in memory, so the caller has to save it.
 */
#include "cli/permission.h"

#include "account/account.h"
#include "records/spool.h"
#include "core/build.h"
#include "core/timefmt.h"
#include "guardian/guardian.h"

namespace vigrel::cli {
namespace {

// Bounds the online question, which is asked while someone waits at the terminal.
constexpr std::chrono::seconds kGuardianAskLimit{10};

std::string removalReason(const std::string& what) {
  return "Someone tried to remove Vigrel with a wrong " + what + ".";
}

Error tooMany(std::chrono::milliseconds wait) {
  return Errorf("too many wrong attempts; try again in {}", FormatDuration(wait));
}

// A wrong attempt already counted: queue the finding for the agent and say
// what was wrong.
Error wrongAttempt(const Env& env, const std::filesystem::path& dir, const std::string& what,
                   const std::string& reason, std::chrono::milliseconds wait) {
  // A report that cannot be queued is only warned about; the attempt is already counted and stays
  // refused.
  if (auto st = records::Spool(dir, "tamper", "uninstall", reason, env.now()); !st) {
    std::fprintf(env.err, "Warning: could not queue the report for your account: %s\n",
                 st.error().message().c_str());
  }
  std::string msg = "the " + what + " is wrong";
  if (wait > std::chrono::milliseconds::zero()) msg += "; try again in " + FormatDuration(wait);
  return Error(msg);
}

// Counts a wrong attempt found without CheckCounted (the account said no).
Error lockFail(const Env& env, const std::filesystem::path& dir, config::Lockout& lock, const std::string& what,
               const std::string& reason) {
  auto wait = lock.CountWrong(dir, env.now());
  // An attempt that cannot be counted is refused all the same.
  if (!wait) return Wrap(wait.error(), "could not record the attempt");
  return wrongAttempt(env, dir, what, reason, *wait);
}

// A PIN accepted in the older form is stored in the current one.
void upgradePin(config::Config& cfg, const std::string& pin) {
  // Call this only once the PIN has been accepted, as SetPin stores whatever it is given. Its
  // result is dropped so that a failed upgrade does not turn an accepted PIN into a refusal.
  if (!pin.empty() && cfg.HasPin() && cfg.pin_kdf != config::kPinKDF) (void)cfg.SetPin(pin);
}

account::Client accountClient(const Env& env, const config::Config& cfg) {
  account::Client c;
  c.api = cfg.api;
  c.token = cfg.token;
  c.version = std::string(Version);
  c.local_only = cfg.local_only;
  // The client gets a pointer to env's clock, so env must outlive it.
  c.clock = &env.clock;
  c.transport = env.transport;
  return c;
}

std::string hhmm(std::int64_t unix_ms) {
  CivilTime t = ToLocal(FromUnixMillis(unix_ms));
  return fmt::format("{:02d}:{:02d}", t.hour, t.minute);
}

}  // namespace

Status needAdmin(const Env& env) {
  if (env.plat().machine.Elevated()) return Ok();
#if defined(_WIN32)
  return Failf("run this from a terminal opened with \"Run as administrator\"");
#else
  return Failf("run this as root (for example with sudo)");
#endif
}

std::string hostname(const Env& env) {
  std::string h = env.plat().machine.HostName();
  return h.empty() ? "Computer" : h;
}

std::optional<trust::Envelope> guardianAllowsRemoval(const Env& env, const config::Config& cfg) {
  // Each failure from here on returns nothing rather than an error, and checkRemoval then asks for
  // an uninstall code.
  if (cfg.token.empty()) return std::nullopt;
  account::Client c = accountClient(env, cfg);
  // Clears the flag copied from cfg for this one request; cfg itself keeps its setting.
  c.local_only = false;
  c.timeout = kGuardianAskLimit;
  account::PolicyResponse resp;
  if (!c.PolicyV("", {}, resp)) return std::nullopt;
  if (!resp.guardian_signed) return std::nullopt;
  // The document is verified against this device's id, so the answer's own word is not enough.
  auto v = guardian::Verify(*resp.guardian_signed, cfg.device_id);
  if (!v || !v->policy) return std::nullopt;
  // An answer older than the policy in force is out of date.
  if (auto eff = cfg.Effective(); eff && v->issued_at < eff->issued_at) return std::nullopt;
  // Judged at the document's own time: a local clock moved either way
  // neither cancels nor extends the permission.
  auto until = guardian::UninstallAllowed(v->policy.get(), FromUnixMillis(v->issued_at));
  if (!until) return std::nullopt;
  std::fprintf(env.out, "Your guardian allowed removal until %s.\n", hhmm(*until).c_str());
  return *resp.guardian_signed;
}

Result<std::optional<config::Release>> checkRemoval(const Env& env, const std::filesystem::path& dir,
                                                    config::Config& cfg, const std::string& code,
                                                    const std::string& pin) {
  config::Lockout lock = config::LoadLockout(dir);
  // This comes before any proof is looked at, so even a correct code or PIN is refused while the
  // wait runs.
  if (auto wait = lock.Wait(env.now()); wait > std::chrono::milliseconds::zero()) return Fail(tooMany(wait));

  if (connected(cfg)) {
    // Without a code, a connected device can be released only by the guardian's permission.
    // Nothing was guessed, so the refusal below is not counted as a wrong attempt.
    if (code.empty()) {
      if (auto env_g = guardianAllowsRemoval(env, cfg)) {
        lock.Reset(dir);
        config::Release rel;
        rel.guardian = std::move(*env_g);
        return std::optional<config::Release>(std::move(rel));
      }
      const std::string name = cfg.device_name.empty() ? hostname(env) : cfg.device_name;
      return Failf(
          "this device is connected to a Lumivale account; get an uninstall code from Protection \u2192 {} "
          "\u2192 Uninstall code, then run this again with --code CODE",
          name);
    }
    account::Client c = accountClient(env, cfg);
    c.local_only = false;
    auto approval = c.ApproveUninstallSigned(code, cfg.device_id);
    if (approval) {
      lock.Reset(dir);
      config::Release rel;
      rel.approval = std::move(*approval);
      return std::optional<config::Release>(std::move(rel));
    }
    const Error& err = approval.error();
    // HTTP 429 means the service is limiting requests. Its error is passed on with no local count
    // and no offline check.
    if (const auto* h = account::AsHTTPError(err); h && h->status == 429) return Fail(err);
    // A rejection by the account ends the matter: it is counted, and the signed policy is not
    // asked for a second opinion.
    if (account::Rejected(err)) {
      return Fail(lockFail(env, dir, lock, "uninstall code", removalReason("uninstall code")));
    }
    // Unreachable, a server failure, 401/408 or an approval that does not
    // verify: the signed policy in force decides.
    auto eff = cfg.Effective();
    // Read once, so that the lockout count and the code check use the same moment.
    const WallTime now = env.now();
    auto attempt = config::CheckCounted(lock, dir, now, [&] {
      // With no effective policy the test yields false, so no code can be accepted offline.
      return eff && config::CheckUninstallCode(eff->uninstall, code, now);
    });
    if (!attempt) return Fail(Wrap(attempt.error(), "could not record the attempt"));
    const std::string what = "uninstall code (checked offline: " + err.message() + ")";
    if (!attempt->accepted) return Fail(wrongAttempt(env, dir, what, removalReason(what), attempt->wait));
    config::Release rel;
    // The offline proof is a pair: the stored policy envelope and the normalized code that was
    // accepted against it.
    rel.policy = cfg.policy;
    rel.code = config::NormalizeCode(code);
    return std::optional<config::Release>(std::move(rel));
  }

  // With neither an account nor a PIN, nothing guards removal. The result is a success holding no
  // release, which callers must tell apart from a failure.
  if (!cfg.HasPin()) {
    lock.Reset(dir);
    return std::optional<config::Release>();
  }
  auto attempt = config::CheckCounted(lock, dir, env.now(), [&] { return cfg.CheckPin(pin); });
  if (!attempt) return Fail(Wrap(attempt.error(), "could not record the attempt"));
  if (!attempt->accepted) {
    return Fail(wrongAttempt(env, dir, "removal PIN", removalReason("removal PIN"), attempt->wait));
  }
  upgradePin(cfg, pin);
  return std::optional<config::Release>();
}

Status checkPIN(const Env& env, const std::filesystem::path& dir, config::Config& cfg, const std::string& pin) {
  if (!cfg.HasPin()) return Ok();
  config::Lockout lock = config::LoadLockout(dir);
  if (auto wait = lock.Wait(env.now()); wait > std::chrono::milliseconds::zero()) return Fail(tooMany(wait));
  // A missing PIN is refused before CheckCounted, so forgetting the option does not use up an
  // attempt.
  if (pin.empty()) return Failf("this needs the removal PIN: add --pin PIN");
  auto attempt = config::CheckCounted(lock, dir, env.now(), [&] { return cfg.CheckPin(pin); });
  if (!attempt) return Fail(Wrap(attempt.error(), "could not record the attempt"));
  if (!attempt->accepted) {
    return Fail(wrongAttempt(env, dir, "removal PIN",
                             "Someone tried to change Vigrel's settings with a wrong removal PIN.", attempt->wait));
  }
  upgradePin(cfg, pin);
  return Ok();
}

}  // namespace vigrel::cli
