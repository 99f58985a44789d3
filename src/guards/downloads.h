#pragma once
// Download scanning: new files in the users' Downloads folders are looked
// up by their SHA-256 with the account's hash service once they stopped
// changing; what it calls malicious goes to the quarantine folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "account/account.h"
#include "core/error.h"
#include "guards/host.h"
#include "guards/state.h"
#include "platform/platform.h"

namespace vigrel::guards {

// Files above this size are never read.
inline constexpr std::uint64_t kMaxScanSize = std::uint64_t{512} << 20;
// At most this many files are hashed and looked up per scan.
inline constexpr int kMaxHashesPerScan = 20;
inline constexpr std::string_view kQuarantineDir = "quarantine";

// The account's hash service as the scan uses it.
struct HashService {
  bool usable = false;  // connected to an account and not local-only
  std::function<Status(std::string_view sha256, account::HashVerdict& out)> lookup;
};
// The service of the account client the Host gives now.
HashService accountHashes(Host& h);

// A name browsers and editors use for a file still being written.
bool partial(std::string_view name);

// The SHA-256 of the opened file's content in lower-case hex, read through
// its handle; a file growing past kMaxScanSize meanwhile is an error.
Result<std::string> hashFile(platform::OpenedFile& f);

// Moves the opened download f (named name in from) into the quarantine as
// <hash>.bin with its note <hash>.txt; the quarantine folder's path.
Result<std::filesystem::path> quarantine(Host& h, platform::OpenedFolder& from, std::string_view name,
                                         platform::OpenedFile& f, const std::string& hash);

// One scan.
void scanDownloads(Host& h, State& s, const HashService& svc);
inline void scanDownloads(Host& h, State& s) { scanDownloads(h, s, accountHashes(h)); }

}  // namespace vigrel::guards
