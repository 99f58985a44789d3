#pragma once
// What the guards remember between passes. Owned by the agent's main loop
// (the only thread that runs guards), never saved: it starts empty at every
// start of the agent. The schedule's gates (every/once) live in the Host.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"

namespace vigrel::guards {

// What the download scan knows of one file.
struct dlSeen {
  std::uint64_t size = 0;
  WallTime mod{};
  bool done = false;   // this version needs no (further) check
  std::string hash;    // its SHA-256 once hashed, kept while it stays unchanged
};

class ipSet;

struct State {
  // The firewall rules are believed in place; sent in heartbeats.
  bool firewall_on = false;
  // The firewall guard ran in this run (its first call also removes a
  // leftover group while the feature is off).
  bool firewall_seen = false;
  // End of the captive-portal window; zero when there is none.
  WallTime captive_until{};
  // Fingerprint of the hosts file as the hosts guard last left it; empty
  // makes the next check repair.
  std::string hosts_print;
  // The previous clock check: the wall reading and the same instant on the
  // clock that counts sleep, so that a resume is no clock change.
  WallTime last_wall{};
  MonoTime last_mono{};
  bool clock_taken = false;
  // Start of the current boot as the boot check found it; sent in heartbeats.
  WallTime boot_start{};
  // When the post-update health confirmation ran in this run; zero until then.
  WallTime healthy_at{};
  // The download scan's table by full path; absent until the first scan
  // (which takes the baseline).
  std::optional<std::map<std::string, dlSeen>> downloads;
  // Every address the agent's answers carried (shared with the resolver's
  // threads, which add to it under its own lock).
  std::shared_ptr<ipSet> resolved;
  // Guards that need more state add their own member structs here.
};

}  // namespace vigrel::guards
