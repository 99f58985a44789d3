// The agent's own files as read back from disk, whatever they hold: the
// first byte picks the file (status.json, lockout.json, guardian.json, the
// spool, the history, the threat-lookup cache), the rest is its content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/status_file.h"
#include "config/config.h"
#include "core/files.h"
#include "guardian/guardian.h"
#include "intel/intel.h"
#include "records/history.h"
#include "records/spool.h"
#include "rules/rules.h"

namespace {

// Writes fuzz input to one of the agent's files in a temporary directory and reads it back through
// the loader that belongs to it. The directory is made on the first input and kept for the whole
// process, so later inputs overwrite earlier files. The array must be writable, because mkdtemp
// replaces the X characters with the name it chose.
char made[64] = "/tmp/vigrel-fuzz-files.XXXXXX";

const std::filesystem::path& dir() {
  static std::filesystem::path d = [] {
    if (!::mkdtemp(made)) std::abort();
    // Uses the plain array and not the path object, since an array has no destructor and is still
    // readable at exit.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return std::filesystem::path(made);
  }();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vigrel;
  if (size < 1) return 0;
  // The comma expression runs the load once, on the first input that is not empty.
  static bool loaded = (rules::MustLoad(), true);
  (void)loaded;
  std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto& d = dir();
  // Each byte value selects a case: 7 gives the lockout file and 255 the spool.
  switch (data[0] % 6) {
    case 0:
      (void)WriteFileAtomic(d / "status.json", content);
      (void)agent::ReadStatus(d);
      break;
    case 1: {
      (void)WriteFileAtomic(d / config::kLockoutFile, content);
      auto l = config::LoadLockout(d);
      (void)l.Wait(WallTime{});
      break;
    }
    case 2:
      (void)WriteFileAtomic(d / "guardian.json", content);
      (void)guardian::Load(d, "dev-1");
      break;
    case 3:
      (void)WriteFileAtomic(d / records::kSpoolFile, content);
      (void)records::ReadSpool(d);
      break;
    case 4:
      (void)WriteFileAtomic(d / records::kHistoryFile, content);
      (void)records::Recent(d, 200);
      break;
    default: {
      std::filesystem::create_directories(d / "intel");
      (void)WriteFileAtomic(d / "intel" / "lookups.json", content);
      intel::Options o;
      o.dir = d / "intel";
      // Reports the machine as offline, since the target is about the cache file and not about
      // lookups.
      o.offline = [] { return true; };
      intel::Client c(std::move(o));
      c.Open();
      (void)c.CacheSize();
    }
  }
  return 0;
}
