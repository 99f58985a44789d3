#pragma once
// Block: the shared record of one blocked or flagged lookup, or of one
// tamper or bypass finding. The server fills it for lookups; the agent
// makes one for every finding, logs and reports it.
#include <string>

#include "core/clock.h"
#include "core/json_fwd.h"

namespace vigrel::records {

struct Block {
  WallTime at{};
  std::string host;
  std::string category;
  std::string reason;
  std::string client;   // label of the asking DNS client; empty on loopback
  std::string action;   // "flagged" for an answered but reported lookup
  std::string profile;  // id of the profile in force
};

// {"at": RFC 3339 local, "host", "category", "reason", "client"?, "action"?,
// "profile"?}, the last three left out when empty.
Json ToJson(const Block& b);
bool FromJson(const Json& j, Block& out);

}  // namespace vigrel::records
