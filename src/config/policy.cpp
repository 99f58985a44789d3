// The signed policy: its document form, verification for this device and
// acceptance (no rollback to an older policy).
#include "config/config.h"
#include "core/json.h"

namespace vigrel::config {

const Error ErrOtherDevice = Error::Sentinel("policy is for another device");
const Error ErrRollback = Error::Sentinel("policy is older than the one in use (rollback refused)");

namespace {

constexpr std::string_view kPolicyType = "policy";

Status readUninstall(const Json& j, std::optional<UninstallCheck>& out) {
  const Json* v = Field(j, "uninstall");
  if (!v) return Ok();
  if (!v->is_object()) return Failf("json: cannot unmarshal {} into field uninstall", v->type_name());
  // Works on a copy, so a type error in a later key leaves out as it was. Starting from the
  // present value lets missing keys keep what they had.
  UninstallCheck c = out.value_or(UninstallCheck{});
  if (auto st = ReadString(*v, "salt", c.salt); !st) return st;
  if (auto st = ReadString(*v, "hash", c.hash); !st) return st;
  if (auto st = ReadInt(*v, "expiresAt", c.expires_at); !st) return st;
  out = std::move(c);
  return Ok();
}

// Merges into out without clearing it. A switch of the wrong type stops the loop with the earlier
// entries already stored, so a caller must discard out on error.
Status readFeatures(const Json& j, std::map<std::string, bool>& out) {
  const Json* v = Field(j, "features");
  if (!v) return Ok();
  if (!v->is_object()) return Failf("json: cannot unmarshal {} into field features", v->type_name());
  for (auto it = v->begin(); it != v->end(); ++it) {
    // A null switch reads as off, as any table entry reads its zero value.
    if (it.value().is_null()) {
      out[it.key()] = false;
    } else if (it.value().is_boolean()) {
      out[it.key()] = it.value().get<bool>();
    } else {
      return Failf("json: cannot unmarshal {} into field features of type bool", it.value().type_name());
    }
  }
  return Ok();
}

}  // namespace

bool Policy::Feature(std::string_view name) const {
  auto it = features.find(std::string(name));
  // Only an explicit false turns a feature off. With {"x": false}, "x" gives false and an unlisted
  // "y" gives true.
  return it == features.end() || it->second;
}

Json ToJson(const UninstallCheck& c) {
  Json j = Json::object();
  j["salt"] = c.salt;
  j["hash"] = c.hash;
  j["expiresAt"] = c.expires_at;
  return j;
}

Json ToJson(const Policy& p) {
  Json j = Json::object();
  j["type"] = p.type;
  j["issuedAt"] = p.issued_at;
  j["expiresAt"] = p.expires_at;
  j["deviceId"] = p.device_id;
  j["deviceName"] = p.device_name;
  j["settings"] = rules::ToJson(p.settings);
  j["interval"] = p.interval;
  j["heartbeat"] = p.heartbeat;
  j["uninstall"] = p.uninstall ? ToJson(*p.uninstall) : Json(nullptr);
  Json f = Json::object();
  for (const auto& [k, v] : p.features) f[k] = v;
  j["features"] = std::move(f);
  return j;
}

// Fields are written as they are read and the first error returns at once, leaving out partly
// filled. A JSON null is accepted and changes nothing.
Status FromJson(const Json& j, Policy& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into a policy", j.type_name());
  if (auto st = ReadString(j, "type", out.type); !st) return st;
  if (auto st = ReadInt(j, "issuedAt", out.issued_at); !st) return st;
  if (auto st = ReadInt(j, "expiresAt", out.expires_at); !st) return st;
  if (auto st = ReadString(j, "deviceId", out.device_id); !st) return st;
  if (auto st = ReadString(j, "deviceName", out.device_name); !st) return st;
  if (const Json* s = Field(j, "settings")) {
    // Decodes onto the settings already in out, which is why the caller has to seed them
    // beforehand.
    if (auto st = rules::FromJson(*s, out.settings); !st) return st;
  }
  if (auto st = ReadInt(j, "interval", out.interval); !st) return st;
  if (auto st = ReadInt(j, "heartbeat", out.heartbeat); !st) return st;
  if (auto st = readUninstall(j, out.uninstall); !st) return st;
  return readFeatures(j, out.features);
}

Result<Policy> Config::DecodePolicy(const trust::Envelope* env) const {
  Policy p;
  // Must come before VerifyInto, which decodes the payload onto p; seeding afterwards would
  // overwrite the policy's own settings.
  p.settings = rules::DefaultSettings();
  trust::Header header;
  if (auto st = trust::VerifyInto(env, kPolicyType, p, header); !st) return Fail(st.error());
  // Runs only after verification succeeded, so the device id compared here comes from a verified
  // payload. While this configuration has no device id, a policy for any device passes.
  if (!device_id.empty() && p.device_id != device_id) return Fail(ErrOtherDevice);
  return p;
}

// Verifies the stored envelope again on each call instead of keeping a result. A policy that no
// longer verifies, or names another device, counts as no policy, and the reason is dropped.
std::optional<Policy> Config::Effective() const {
  if (!policy || token.empty()) return std::nullopt;
  auto p = DecodePolicy(&*policy);
  if (!p) return std::nullopt;
  return std::move(*p);
}

rules::Settings Config::EffectiveSettings() const {
  if (local_only) return local_settings;
  // Takes the settings from the freshly verified policy, not from the settings member, so editing
  // that plain copy in config.json does not change the outcome here.
  if (auto p = Effective()) return std::move(p->settings);
  return rules::DefaultSettings();
}

Result<Policy> Config::AcceptPolicy(const trust::Envelope* env) {
  auto p = DecodePolicy(env);
  if (!p) return p;
  // If the policy in use was issued at 2000, one from 1999 is refused and one from 2000 is
  // accepted, so the same policy can be delivered again. With no effective policy there is nothing
  // to compare against.
  if (auto cur = Effective(); cur && p->issued_at < cur->issued_at) {
    return Fail(ErrRollback);
  }
  // The first write to the configuration; all checks that can refuse the policy have to stay above
  // it.
  policy = *env;
  settings = p->settings;
  if (!p->device_name.empty()) device_name = p->device_name;
  return p;
}

bool Config::LocalOnlyAllowed() const {
  // The release is consulted only when local-only mode is on and a device id is set, and it must
  // hold for that very id.
  return !local_only || device_id.empty() || (release && release->Releases(device_id));
}

}  // namespace vigrel::config
