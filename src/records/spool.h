#pragma once
// The spool "spool.jsonl": findings other processes (the commands, the
// watchdog) hand to the agent, which reports them at its next flush.
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "records/block.h"

namespace vigrel::records {

inline constexpr std::string_view kSpoolFile = "spool.jsonl";

// Drops a finding for the agent to report.
Status Spool(const std::filesystem::path& dir, std::string_view category, std::string_view host,
             std::string_view reason, WallTime at = WallClock::now());
// Takes every spooled record (rename protocol: new records written meanwhile
// go to a fresh file and are read next time).
std::vector<Block> ReadSpool(const std::filesystem::path& dir);

}  // namespace vigrel::records
