// The release: proof that the account let this device go, checked afresh
// from its signed documents every time.
#include "config/config.h"
#include "core/json.h"

namespace vigrel::config {
namespace {

// Of an uninstall approval or a guardian document only the device and the
// removal permission matter here.
struct ReleaseDoc {
  std::string device_id;
  std::optional<std::int64_t> uninstall_allowed_until;
};

Status decodeApproval(const Json& j, ReleaseDoc& out) {
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Failf("json: cannot unmarshal {} into an approval", j.type_name());
  return ReadString(j, "deviceId", out.device_id);
}

Status decodeGuardian(const Json& j, ReleaseDoc& out) {
  if (auto st = decodeApproval(j, out); !st) return st;
  const Json* g = Field(j, "guardian");
  if (!g) return Ok();
  if (!g->is_object()) return Failf("json: cannot unmarshal {} into field guardian", g->type_name());
  if (const Json* until = Field(*g, "uninstallAllowedUntil")) {
    auto v = JsonInt(*until);
    if (!v) return Fail(v.error());
    out.uninstall_allowed_until = *v;
  }
  return Ok();
}

}  // namespace

bool Release::Releases(std::string_view device_id) const {
  if (device_id.empty()) return false;
  if (approval) {
    ReleaseDoc doc;
    trust::Header h;
    auto st = trust::Verify(&*approval, "uninstall", h, [&](const Json& j) { return decodeApproval(j, doc); });
    if (st && doc.device_id == device_id) return true;
  }
  if (policy && !code.empty()) {
    Policy p;
    p.settings = rules::DefaultSettings();
    trust::Header h;
    auto st = trust::VerifyInto(&*policy, "policy", p, h);
    // Judged at the policy's own issue time: a release once granted stays
    // valid after the code has expired.
    if (st && p.device_id == device_id &&
        CheckUninstallCode(p.uninstall, code, FromUnixMillis(p.issued_at))) {
      return true;
    }
  }
  if (guardian) {
    ReleaseDoc doc;
    trust::Header h;
    auto st = trust::Verify(&*guardian, "guardian", h, [&](const Json& j) { return decodeGuardian(j, doc); });
    if (st && doc.device_id == device_id && doc.uninstall_allowed_until &&
        h.issued_at < *doc.uninstall_allowed_until) {
      return true;
    }
  }
  return false;
}

}  // namespace vigrel::config
