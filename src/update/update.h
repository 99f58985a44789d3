#pragma once
// Self-update: the record "update.json", version order, installing a signed
// build over the executable (Apply), and the checkpoints after a swap: the
// new build started, proved healthy, or is put back (RollbackIfNeeded).
//
// Everything here works on plain paths. Services are the callers' business:
// they pass `before` and `after` to lift and restore the services'
// protection around a swap, and leave restarting to the service manager.
// The agent and the watchdog share only the record and the executable's
// files; no lock joins the two processes (the agent installs and exits at
// once, the watchdog only touches a build that did not prove itself).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.h"
#include "core/clock.h"
#include "core/error.h"

namespace vigrel::update {

inline constexpr std::string_view kStateFile = "update.json";
// Suffixes of the executable's siblings.
inline constexpr std::string_view kDownloadSuffix = ".download";
inline constexpr std::string_view kOldSuffix = ".old";
inline constexpr std::string_view kFailedSuffix = ".failed";
// The largest build accepted (200 MiB).
inline constexpr std::uint64_t kMaxDownload = 209'715'200;
// A pending update not confirmed within this long is put back.
inline constexpr std::chrono::seconds kRollbackAfter{300};
// More starts than this without confirmation: put back at once.
inline constexpr std::int64_t kMaxStarts = 2;

// ---------------------------------------------------------------------------
// The record

struct State {
  std::string from;                 // "from": the version running when it was installed
  std::string to;                   // "to": the version installed; empty: none pending
  std::int64_t at = 0;              // "at": Unix ms of the install
  std::int64_t starts = 0;          // "starts": starts of `to` since
  bool healthy = false;             // "healthy": `to` was confirmed
  std::vector<std::string> failed;  // "failed": rolled back, never again; left out when empty

  bool Pending() const { return !to.empty() && !healthy; }
  bool Failed(std::string_view version) const;
  bool operator==(const State&) const = default;
};

// The record's text (two-space indent, keys in field order).
std::string Encode(const State& s);
// Decodes a record; any damage (syntax, types, out-of-range numbers) is an
// error.
Result<State> Decode(std::string_view text);
// The record in dir; missing, unreadable or damaged reads as empty.
State Load(const std::filesystem::path& dir);
// Replaces the record whole (temporary sibling, rename, 0600): a torn write
// must never forget a pending update or the failed versions.
Status Save(const std::filesystem::path& dir, const State& s);

// ---------------------------------------------------------------------------
// Versions

// Three numbers of a version text: one leading "v" dropped, cut at the first
// "+" or "-", at most three pieces split at "." (the third keeps any further
// dots); a piece that is not a decimal integer (or does not fit) counts 0,
// as does a missing one.
std::array<std::int64_t, 3> parts(std::string_view version);
// Whether a is newer than b (the first differing number decides).
bool Newer(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// The file seam: every change to the executable and its siblings. The real
// one is the system's; tests model Windows, where a running executable's
// file can be renamed but neither deleted nor replaced.

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  // Flushes to disk and closes; the file is complete only after this.
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether anything is at p (a link is not followed); the error is why it
  // could not be told.
  virtual Result<bool> Exists(const std::filesystem::path& p) = 0;
  // Deletes p; nothing there is success.
  virtual Status Remove(const std::filesystem::path& p) = 0;
  // Renames from to to, replacing to; durable once it returns.
  virtual Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // A new executable file at p (whatever was there is replaced, never
  // written through), readable and runnable by everyone.
  virtual Result<std::unique_ptr<Writer>> Create(const std::filesystem::path& p) = 0;
};

// This machine's files.
FileSystem& SystemFiles();

std::filesystem::path Sibling(const std::filesystem::path& exe, std::string_view suffix);

// ---------------------------------------------------------------------------
// Installing and the checkpoints

using Hook = std::function<void()>;

struct ApplyOptions {
  FileSystem* files = nullptr;  // SystemFiles() when null
  Clock* clock = nullptr;       // SystemClock() when null
  std::stop_token stop;         // ends a download (the agent stopping)
  std::uint64_t max_download = kMaxDownload;  // testing: a smaller limit
};

// Installs u over exe: refused when its version failed before or is not
// newer than current; downloaded through client to exe + ".download" and
// hashed on the way; on a match the running build becomes exe + ".old" and
// the new one takes its place; the record says it is pending. before is
// called once before the swap, after exactly once on every way out after
// it. Any error leaves the installed executable as it was.
Status Apply(account::Client& client, const account::Update& u, std::string_view current,
             const std::filesystem::path& exe, const std::filesystem::path& dir, const Hook& before,
             const Hook& after, const ApplyOptions& opt = {});

// The agent has started as version: counts a start of a pending update.
void Started(const std::filesystem::path& dir, std::string_view version);

// The running version works: confirms a pending update to it and deletes
// exe + ".old". True when one was just confirmed.
bool Healthy(const std::filesystem::path& dir, std::string_view version, const std::filesystem::path& exe,
             FileSystem* files = nullptr);

struct Rollback {
  bool rolled_back = false;
  std::string from, to;  // the version put back, the one that failed
  Status status;         // an error; with rolled_back, the record's save failed
};

struct RollbackOptions {
  FileSystem* files = nullptr;
  std::chrono::nanoseconds after = kRollbackAfter;  // testing: in place of 300 s
};

// Puts exe + ".old" back when the pending update was installed at least
// opt.after ago (wall clock) or has started more than twice. Without a
// ".old" nothing changes and the error says so. before runs first; the
// record is then read again and the rollback goes on only when the same
// version is still pending; after runs once on every way out after before.
Rollback RollbackIfNeeded(const std::filesystem::path& dir, const std::filesystem::path& exe, WallTime now,
                          const Hook& before, const Hook& after, const RollbackOptions& opt = {});

// Power lost between a swap's two renames leaves no executable beside
// exe + ".old": puts it back. True when it did.
bool RestoreMissing(const std::filesystem::path& exe, FileSystem* files = nullptr);

}  // namespace vigrel::update
