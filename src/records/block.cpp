#include "records/block.h"

#include "core/timefmt.h"

namespace vigrel::records {

Json ToJson(const Block& b) {
  Json j = Json::object();
  j["at"] = FormatRFC3339(b.at);
  j["host"] = b.host;
  j["category"] = b.category;
  j["reason"] = b.reason;
  if (!b.client.empty()) j["client"] = b.client;
  if (!b.action.empty()) j["action"] = b.action;
  if (!b.profile.empty()) j["profile"] = b.profile;
  return j;
}

bool FromJson(const Json& j, Block& out) {
  if (!j.is_object()) return false;
  Block b;
  std::string at;
  if (!ReadString(j, "at", at) || !ReadString(j, "host", b.host) || !ReadString(j, "category", b.category) ||
      !ReadString(j, "reason", b.reason) || !ReadString(j, "client", b.client) ||
      !ReadString(j, "action", b.action) || !ReadString(j, "profile", b.profile)) {
    return false;
  }
  if (!at.empty()) {
    auto t = ParseRFC3339(at);
    if (!t) return false;
    b.at = *t;
  }
  out = std::move(b);
  return true;
}

}  // namespace vigrel::records
