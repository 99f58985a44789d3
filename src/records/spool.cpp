/*
 * Passes findings between processes through a file of JSON lines that writers append to and a
 * reader empties. The reader renames the file aside before reading it, so later findings start a
 * new file. Lines that do not form a block record are skipped.
 */
#include "records/spool.h"

#include <cstdio>

#include "core/posix.h"

#include "core/files.h"
#include "core/json.h"
#include "records/history.h"

namespace vigrel::records {

Status Spool(const std::filesystem::path& dir, std::string_view category, std::string_view host,
             std::string_view reason, WallTime at) {
  if (auto st = EnsurePrivateDir(dir); !st) return st;
  Block b;
  b.at = at;
  b.host = std::string(host);
  b.category = std::string(category);
  b.reason = std::string(reason);
  return AppendLine(dir / kSpoolFile, EncodeJSON(ToJson(b)));
}

std::vector<Block> ReadSpool(const std::filesystem::path& dir) {
  const auto spool = dir / kSpoolFile;
  auto reading = spool;
  reading += ".reading";
  std::vector<Block> out;
  auto take = [&](const std::filesystem::path& p) {
    for (const auto& j : ReadJSONLines(p)) {
      Block b;
      if (FromJson(j, b)) out.push_back(std::move(b));
    }
    std::error_code ec;
    // Removed only after its records are in out, so a run cut short while reading leaves the file
    // for the next one.
    std::filesystem::remove(p, ec);
  };
  // A leftover from an interrupted run is read first instead of being
  // overwritten by the rename.
  if (std::filesystem::exists(reading)) take(reading);
  if (::rename(spool.c_str(), reading.c_str()) == 0) take(reading);
  return out;
}

}  // namespace vigrel::records
