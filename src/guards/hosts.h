#pragma once
// The hosts file answers names before DNS is asked: entries that would send
// a blocked name elsewhere, or point the agent's own services somewhere,
// are taken out, and every other byte of the file stays as it was.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "guards/host.h"
#include "guards/state.h"
#include "platform/platform.h"
#include "rules/rules.h"

namespace vigrel::guards {

// Whether a host name (lower-cased, one trailing dot removed) must go.
using RemoveFn = std::function<bool(std::string_view host)>;

// SHA-256 of the whole file as 64 lower-case hex characters; empty when it
// cannot be read.
std::string Fingerprint(const std::filesystem::path& path);

struct Cleaned {
  std::string content;
  std::vector<std::string> changed;  // the lines that lost a host, without their ending
};
// Drops the names remove answers true for. A line that loses some becomes
// "address<TAB>names[ #comment]" with its own ending; one that loses all
// goes entirely; every other line stays byte for byte.
Cleaned Clean(std::string_view content, const RemoveFn& remove);

struct Repaired {
  bool changed = false;
  std::vector<std::string> lines;  // the lines that lost a host
  Status status;
};
// Cleans the file in place: the new text goes to a ".hosts-lumivale-*"
// file beside the real one (links resolved), flushed, given the file's
// permissions and renamed over it. Nothing is written when nothing
// changes; a missing file is no error. Where the rename is refused, the
// read-only attribute (Windows) is cleared for one more try and put back
// if that fails too.
Repaired Repair(const std::filesystem::path& path, const RemoveFn& remove, platform::Files& files);

// The agent's decision for a hosts entry under settings.
bool removeHost(std::string_view host, const rules::Settings& settings);

// A short text of the removed lines for the account.
std::string summarize(const std::vector<std::string>& lines);

// The hosts guard (start-up and when the file's fingerprint changed).
void repairHosts(Host& h, State& st);

}  // namespace vigrel::guards
