// Exponential lockout after wrong PINs and codes.
#include "core/posix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "config/config.h"
#include "core/files.h"
#include "core/json.h"
#include "core/record.h"

namespace vigrel::config {
namespace {

// The first four wrong attempts are free; the fifth locks for a minute and
// each further one doubles the lock up to a day (reached at the sixteenth).
constexpr std::int64_t kFreeAttempts = 4;
constexpr std::int64_t kMaxDoublings = 11;
constexpr std::chrono::milliseconds kFirstLock = std::chrono::minutes(1);
constexpr std::chrono::milliseconds kMaxLock = std::chrono::hours(24);
static_assert(kFirstLock * (std::int64_t{1} << kMaxDoublings) >= kMaxLock);
static_assert(kFirstLock * (std::int64_t{1} << (kMaxDoublings - 1)) < kMaxLock);

const record::Table<Lockout> kFields{
    record::F("fails", &Lockout::fails),
    record::F("lockedUntil", &Lockout::locked_until),
};

std::filesystem::path lockoutPath(const std::filesystem::path& dir) { return dir / kLockoutFile; }

// Serialises read-count-write of the record between threads and processes
// (two commands typing wrong PINs at once must both be counted). Held only
// for the file update, never across the check itself.
class RecordLock {
 public:
  explicit RecordLock(const std::filesystem::path& dir) {
    auto path = dir / (std::string(kLockoutFile) + ".lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace

Lockout LoadLockout(const std::filesystem::path& dir) {
  Lockout l;
  auto bytes = ReadFile(lockoutPath(dir));
  if (!bytes) return l;
  auto doc = ParseJSON(*bytes);
  if (!doc) return l;
  // A field of the wrong type leaves that field alone, the other still counts.
  (void)kFields.Read(*doc, l, /*lenient=*/true);
  return l;
}

std::chrono::milliseconds Lockout::Wait(WallTime now) const {
  std::int64_t left = addSaturating(locked_until, -UnixMillis(now));
  return std::chrono::milliseconds(left > 0 ? left : 0);
}

Result<std::chrono::milliseconds> Lockout::CountWrong(const std::filesystem::path& dir, WallTime now) {
  if (auto st = EnsurePrivateDir(dir); !st) return vigrel::Fail(Wrap(st.error(), "record wrong attempt"));
  RecordLock guard(dir);
  if (!guard.held()) {
    return vigrel::Fail(Errorf("record wrong attempt: lock {}: {}", kLockoutFile, std::strerror(errno)));
  }
  // Attempts counted meanwhile by others are in the file.
  Lockout disk = LoadLockout(dir);
  fails = std::max(fails, disk.fails);
  locked_until = std::max(locked_until, disk.locked_until);
  fails = addSaturating(fails, 1);
  if (fails > kFreeAttempts) {
    std::int64_t k = std::min(fails - kFreeAttempts - 1, kMaxDoublings);
    auto lock = std::min(kFirstLock * (std::int64_t{1} << k), kMaxLock);
    locked_until = addSaturating(UnixMillis(now), lock.count());
  }
  Json j;
  kFields.Write(*this, j);
  if (auto st = WriteFileAtomic(lockoutPath(dir), EncodeJSON(j)); !st) {
    return vigrel::Fail(Wrap(st.error(), "record wrong attempt"));
  }
  return Wait(now);
}

void Lockout::Reset(const std::filesystem::path& dir) {
  fails = 0;
  locked_until = 0;
  RecordLock guard(dir);
  std::error_code ec;
  std::filesystem::remove(lockoutPath(dir), ec);
}

Result<Attempt> CheckCounted(Lockout& lock, const std::filesystem::path& dir, WallTime now,
                             const std::function<bool()>& check) {
  Lockout before = lock;
  auto wait = lock.CountWrong(dir, now);
  if (!wait) {
    lock = before;
    return vigrel::Fail(wait.error());
  }
  if (check()) {
    lock.Reset(dir);
    return Attempt{true, std::chrono::milliseconds(0)};
  }
  return Attempt{false, *wait};
}

}  // namespace vigrel::config
