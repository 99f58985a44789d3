#pragma once
// The local history "blocked.jsonl": every block record kept on the device
// and what the account received for it. Any process may read it; the agent
// is its only writer.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.h"
#include "records/block.h"

namespace vigrel::records {

inline constexpr std::string_view kHistoryFile = "blocked.jsonl";

// One line of the history: the record, what the account receives for it
// ("host", "hashed:<hash>" or "none"), and for a record queued for the
// account its number in the queue ("seq"; 0 when none, as on the lines of
// older builds), which delivery.json tells the fate of.
struct Logged {
  Block block;
  std::string sent_as;
  std::int64_t seq = 0;
};
Json ToJson(const Logged& l);
bool FromJson(const Json& j, Logged& out);

// Appends to the history, first cutting it to its newest 400 records when it
// has grown past 256 KiB. Protection never waits on the disk: a failing write
// is logged when it starts failing and otherwise ignored.
void AppendLog(const std::filesystem::path& dir, const Block& b, std::string_view sent_as, std::int64_t seq = 0);
inline constexpr std::size_t kHistoryRotateAbove = 262144;
inline constexpr std::size_t kHistoryKeep = 400;

// At most n history records, newest first.
std::vector<Logged> Recent(const std::filesystem::path& dir, std::size_t n);

}  // namespace vigrel::records
