#pragma once
// config.json: everything the device must remember (account connection, the
// signed policy last accepted, local-only settings, removal PIN, release
// documents, guard records); the acceptance of signed policies; the removal
// PIN, uninstall codes, the lockout after wrong attempts and the release
// that proves the account let this device go.
//
// No locks here: the agent calls in under its own lock, the commands run in
// other processes and meet the agent only through the file and its hash.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/build.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"
#include "rules/rules.h"
#include "trust/envelope.h"

namespace vigrel::config {

inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kLockoutFile = "lockout.json";

// The account service used when config.json names none (or an unusable one).
inline constexpr std::string_view DefaultAPI = "https://" VIGREL_BUILD_SITE_HOST;

// The value of PinKDF for a PIN hashed with derive().
inline constexpr std::string_view kPinKDF = "scrypt1";

// Errors of policy acceptance (besides the trust module's).
extern const Error ErrOtherDevice;  // "policy is for another device"
extern const Error ErrRollback;     // "policy is older than the one in use (rollback refused)"

// ---------------------------------------------------------------------------
// Uninstall codes and the release.

// The "uninstall" member of a signed policy: how to check an uninstall code
// offline. Hash is hex of derive(NormalizeCode(code), Salt).
struct UninstallCheck {
  std::string salt;
  std::string hash;
  std::int64_t expires_at = 0;  // Unix ms; the last moment the code is valid
};

// The account's documents that let this device go, kept in config.json so
// the agent can tell an authorised switch to local-only mode from an edit.
struct Release {
  std::optional<trust::Envelope> approval;  // kind "uninstall"
  std::optional<trust::Envelope> policy;    // kind "policy" the code was checked against
  std::string code;                         // that code, normalised
  std::optional<trust::Envelope> guardian;  // kind "guardian" allowing removal

  // Whether one of the proofs (approval, code against its policy, guardian
  // permission) holds for device_id. An empty id is never released.
  bool Releases(std::string_view device_id) const;
};

// ---------------------------------------------------------------------------
// The signed policy.

struct Policy {
  std::string type;             // "policy"
  std::int64_t issued_at = 0;   // Unix ms; orders policies
  std::int64_t expires_at = 0;  // Unix ms; <= 0 never
  std::string device_id;
  std::string device_name;
  rules::Settings settings;     // keys left out keep the built-in defaults
  std::int64_t interval = 0;    // seconds
  std::int64_t heartbeat = 0;   // seconds
  std::optional<UninstallCheck> uninstall;
  std::map<std::string, bool> features;

  // The feature switch: the table's value, true when the table lacks it.
  bool Feature(std::string_view name) const;
};

// The policy document's JSON form (the payload an account service signs).
Json ToJson(const Policy& p);
Json ToJson(const UninstallCheck& c);
// Decodes a policy document onto out (a Policy seeded with the defaults).
Status FromJson(const Json& j, Policy& out);

// ---------------------------------------------------------------------------
// The configuration.

struct Config {
  std::string api{DefaultAPI};                      // "api"
  std::string token;                                   // "token"; empty: not connected
  std::string device_id;                               // "deviceId"
  std::string device_name;                             // "deviceName"
  std::optional<trust::Envelope> policy;               // "policy", as received
  rules::Settings settings = rules::DefaultSettings(); // "settings", copy of the policy's
  std::string pin_salt;                                // "pinSalt", 32 hex chars
  std::string pin_hash;                                // "pinHash"; empty: no PIN
  std::string pin_kdf;                                 // "pinKdf": "scrypt1" or "" (older form)
  bool router = false;                                 // "router"
  std::int64_t policy_interval = 0;                    // "policyInterval", carried only
  bool local_only = false;                             // "localOnly"
  rules::Settings local_settings = rules::DefaultSettings();  // "localSettings"
  std::optional<config::Release> release;              // "release"
  std::map<std::string, std::string> assignments;      // "assignments": OS user -> profile id
  std::vector<std::string> os_users;                   // "osUsers", at most 20
  std::string hash_key;                                // "hashKey"
  // "previousDns": the system's DNS record from before the agent took over,
  // as JSON text. Kept as its value's bytes with insignificant white space
  // removed, so what a caller stores compares byte for byte after a reload.
  // Empty: none. At most kMaxPreviousDNS bytes: the record names a few
  // interfaces' servers, and anything larger is refused on reading and saving.
  std::string previous_dns;
  static constexpr std::size_t kMaxPreviousDNS = 16 * 1024;

  // The file's bytes: keys in order, two-space indent, no trailing newline.
  // Fails only when previous_dns is not valid JSON or is too large.
  Result<std::string> Encode() const;

  // Writes config.json (via config.json.tmp and a rename) after keeping a
  // backup: the agent's own copy when there is one (so the backup never holds
  // an edit the agent has not judged), else a current file that decodes.
  // Returns the SHA-256 (hex) of the bytes written, for the agent's edit check.
  // Backup::Replace makes the backup the new bytes as well: after the
  // account removed the device, no copy of its token and release code stays.
  enum class Backup { Keep, Replace };
  Result<std::string> Save(const std::filesystem::path& dir, Backup backup = Backup::Keep) const;

  // The stored policy, verified and for this device, when there is an
  // account token; none otherwise (a policy without a token is never used).
  std::optional<Policy> Effective() const;
  // Local-only: local_settings; else the effective policy's; else defaults.
  rules::Settings EffectiveSettings() const;
  // Verifies env as kind "policy" for this device (any device when
  // device_id is empty). Trust errors come back unchanged.
  Result<Policy> DecodePolicy(const trust::Envelope* env) const;
  Result<Policy> DecodePolicy(const trust::Envelope& env) const { return DecodePolicy(&env); }
  // DecodePolicy, then refuse a policy issued before the effective one (an
  // equal issue time is accepted); store it (envelope, settings, a non-empty
  // device name). Changes memory only; the caller saves. On error nothing
  // changes.
  Result<Policy> AcceptPolicy(const trust::Envelope* env);
  Result<Policy> AcceptPolicy(const trust::Envelope& env) { return AcceptPolicy(&env); }
  // Local-only mode is off, or there is no device id, or the release
  // releases the device id.
  bool LocalOnlyAllowed() const;

  // Removal PIN. SetPin("") clears it. Otherwise a fresh salt and the
  // scrypt hash; when the random source or the derivation fails the error
  // is returned and the PIN in place stays as it was.
  Status SetPin(std::string_view pin);
  // True when no PIN is set or pin matches (older unsalted-KDF form too).
  bool CheckPin(std::string_view pin) const;
  bool HasPin() const { return !pin_hash.empty(); }
};

// Decodes config.json's bytes onto the defaults: a syntax or type error is
// an error; an "api" that fails ValidAPI becomes DefaultAPI.
Result<Config> DecodeConfig(std::string_view bytes);

// Reads dir/config.json. Missing: the defaults. Another read error: that
// error. Bytes that do not decode are copied to config.json.damaged and the
// agent's own copy is used if it decodes, else the backup (config.json.bak)
// if it decodes, else the defaults; then recovered (when given) receives one
// line saying so.
Result<Config> Load(const std::filesystem::path& dir, std::string* recovered = nullptr);

// SHA-256 (lower-case hex) of dir/config.json; empty when unreadable.
std::string FileHash(const std::filesystem::path& dir);
// SHA-256 (lower-case hex) of bytes, as FileHash and Save give it.
std::string HashBytes(std::string_view bytes);
// Keeps bytes that did not decode as config.json.damaged (failure logged).
void KeepDamaged(const std::filesystem::path& dir, std::string_view bytes);

// ---------------------------------------------------------------------------
// The agent's own copy (config.json.agent): the configuration the agent last
// wrote or accepted, beside config.json. config.json can be edited or deleted
// by anyone with access to the folder, also while the agent is stopped; the
// copy is what the agent judges such an edit against at its next start, and
// the only source of config.json.bak once it exists.

inline constexpr std::string_view kOwnCopySuffix = ".agent";

struct OwnCopy {
  std::string bytes;     // config.json as the agent wrote or accepted it
  std::string hash;      // HashBytes(bytes)
  std::string previous;  // the hash of the copy before it; empty when none
};

// The copy in dir; none when there is none. A copy that does not read back
// whole (bad JSON, a hash that does not match its bytes) is an error:
// the agent never writes one.
Result<std::optional<OwnCopy>> ReadOwnCopy(const std::filesystem::path& dir);

// The agent's save of bytes (an encoded configuration): the own copy first,
// then config.json.bak := the copy it replaces (Backup::Replace: bytes), then
// config.json. Saving the bytes the copy already holds rewrites config.json
// only. Returns HashBytes(bytes). A save cut short between the two writes
// leaves config.json at the copy's previous hash, which the agent completes
// at its next start.
Result<std::string> SaveOwn(const std::filesystem::path& dir, std::string_view bytes,
                            Config::Backup backup = Config::Backup::Keep);

// Makes bytes, already in config.json and judged sound by the agent, its own
// copy; the copy it replaces becomes config.json.bak.
Status AdoptOwn(const std::filesystem::path& dir, std::string_view bytes);

// An account service address the device may use: https with a host, or
// http to localhost, 127.0.0.1 or ::1 (any port).
bool ValidAPI(std::string_view address);
// Whether the account address is the product's own service and so pinned:
// it does not parse, or it is https to SiteHost or a name under it (letter
// case and one trailing dot ignored).
bool IsOwnAPI(std::string_view address);

// ---------------------------------------------------------------------------
// Uninstall codes.

// Upper-cases (Unicode, so "ı" and "ſ" become I and S) and keeps only
// ASCII letters and digits.
std::string NormalizeCode(std::string_view code);
// Whether code matches check at time at (the check must not have expired;
// an expiry of 0 always has).
bool CheckUninstallCode(const std::optional<UninstallCheck>& check, std::string_view code,
                        WallTime at);

// ---------------------------------------------------------------------------
// Lockout after wrong PINs and codes (dir/lockout.json).

struct Lockout {
  std::int64_t fails = 0;         // "fails": wrong attempts since the last success
  std::int64_t locked_until = 0;  // "lockedUntil": Unix ms, 0 when none

  // Time left until locked_until; zero once it has passed.
  std::chrono::milliseconds Wait(WallTime now) const;
  // Counts one wrong attempt (from the fifth on the lock doubles from one
  // minute up to 24 hours) and saves the record; returns Wait(now). An error
  // means the attempt could not be recorded: the caller must refuse instead
  // of carrying on as if it had been counted.
  Result<std::chrono::milliseconds> CountWrong(const std::filesystem::path& dir, WallTime now);
  // Zeroes the record and deletes the file (after a successful check).
  void Reset(const std::filesystem::path& dir);
};

// The record in dir; missing or unreadable counts as no failures.
Lockout LoadLockout(const std::filesystem::path& dir);

// The outcome of one counted check.
struct Attempt {
  bool accepted = false;
  std::chrono::milliseconds wait{0};  // the lock after a wrong attempt
};

// Runs one PIN or code check under the lockout. The attempt is recorded as
// wrong before check() runs, so a record that cannot be written refuses the
// check (error) rather than making it free; an accepted attempt resets the
// record. Callers test Wait() first and word the messages themselves.
Result<Attempt> CheckCounted(Lockout& lock, const std::filesystem::path& dir, WallTime now,
                             const std::function<bool()>& check);

}  // namespace vigrel::config
