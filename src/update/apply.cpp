// Installing a build, and the checkpoints that follow.
#include <openssl/evp.h>

#include <memory>

#include "core/files.h"
#include "core/log.h"
#include "core/strings.h"
#include "update/update.h"

namespace vigrel::update {
namespace {

namespace fs = std::filesystem;

FileSystem& filesOr(FileSystem* f) { return f ? *f : SystemFiles(); }

// Calls the hook once when it goes out of scope.
struct Once {
  // Held by reference, so the hook must outlive this object; here it is a parameter of the
  // enclosing function.
  const Hook& hook;
  ~Once() {
    if (hook) hook();
  }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::string_view d) { EVP_DigestUpdate(ctx_.get(), d.data(), d.size()); }
  // Finalises the context, so it may be called once, after the last Add.
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// Steps 3-5: the new build at exe + ".download", whole and matching its
// signed digest; the partial file never stays behind an error.
Status download(account::Client& client, const account::Update& u, const fs::path& partial, FileSystem& files,
                const ApplyOptions& opt) {
  auto out = files.Create(partial);
  if (!out) return Fail(out.error());
  Sha256 sum;
  Status st = client.Download(
      u.url,
      [&](std::string_view chunk) -> Status {
        // The hash sees the same chunks in the same order as the file, so the download need not be
        // read back.
        sum.Add(chunk);
        return (*out)->Write(chunk);
      },
      opt.max_download, opt.stop);
  // Closed even after a failed download, and before any Remove. A close error is reported only if
  // nothing failed earlier.
  Status closed = (*out)->Close();
  if (st && !closed) st = closed;
  // The comparison ignores case, so the signed digest may use upper or lower case hex.
  if (st && !EqualFold(sum.Hex(), u.sha256)) st = Failf("downloaded update doesn't match its signed hash");
  if (!st) (void)files.Remove(partial);
  return st;
}

}  // namespace

Status Apply(account::Client& client, const account::Update& u, std::string_view current, const fs::path& exe,
             const fs::path& dir, const Hook& before, const Hook& after, const ApplyOptions& opt) {
  FileSystem& files = filesOr(opt.files);
  Clock& clock = opt.clock ? *opt.clock : SystemClock();
  State s = Load(dir);
  // Without this check a build that was rolled back would be offered, installed and rolled back
  // again.
  if (s.Failed(u.version)) return Failf("version {} was rolled back before; skipping", u.version);
  if (!Newer(u.version, current)) return Failf("version {} is not newer than {}", u.version, current);

  const fs::path partial = Sibling(exe, kDownloadSuffix);
  const fs::path old = Sibling(exe, kOldSuffix);
  // The slow network step comes before the hooks, so a failed download leaves the installed build
  // alone and runs neither hook.
  if (auto st = download(client, u, partial, files, opt); !st) return st;

  if (before) before();
  // From here each return runs the after hook, the error paths included.
  Once end{after};
  if (auto st = files.Remove(old); !st) {
    (void)files.Remove(partial);
    return st;
  }
  // After this rename nothing exists at exe until the next one succeeds. A process that dies in
  // between leaves the state RestoreMissing repairs.
  if (auto st = files.Rename(exe, old); !st) {
    (void)files.Remove(partial);
    return st;
  }
  if (auto st = files.Rename(partial, exe); !st) {
    (void)files.Rename(old, exe);
    (void)files.Remove(partial);
    return st;
  }
  // s still holds the failed list read by Load, so saving it keeps the earlier rollbacks.
  s.from = std::string(current);
  s.to = u.version;
  s.at = UnixMillis(clock.Now());
  s.starts = 0;
  s.healthy = false;
  if (auto st = Save(dir, s); !st) {
    // Without the record nothing would ever confirm or put back the new
    // build: undo the swap rather than run it unwatched.
    if (auto back = files.Rename(old, exe); !back) {
      log::Printf("update: putting the previous build back: {}", back.error());
    }
    return Fail(Wrap(st.error(), "update record"));
  }
  return Ok();
}

void Started(const fs::path& dir, std::string_view version) {
  State s = Load(dir);
  // Only the build named in a pending record is counted; another version starting up leaves the
  // record alone.
  if (!s.Pending() || s.to != version) return;
  ++s.starts;
  if (auto st = Save(dir, s); !st) log::Printf("update record: {}", st.error());
}

bool Healthy(const fs::path& dir, std::string_view version, const fs::path& exe, FileSystem* f) {
  State s = Load(dir);
  if (!s.Pending() || s.to != version) return false;
  s.healthy = true;
  // Saved before the previous build is deleted. In the reverse order a failed save would leave an
  // update pending with nothing to return to.
  if (auto st = Save(dir, s); !st) {
    // The previous build stays, so the watchdog can still put it back.
    log::Printf("update record: {}", st.error());
    return false;
  }
  if (auto st = filesOr(f).Remove(Sibling(exe, kOldSuffix)); !st) log::Printf("update: {}", st.error());
  return true;
}

namespace {

bool due(const State& s, WallTime now, std::chrono::nanoseconds after) {
  if (!s.Pending()) return false;
  // Either limit is enough. The start count must exceed kMaxStarts, so reaching it exactly is not
  // yet due. With after at ten minutes, a build installed at 12:00 and still unconfirmed is due at
  // 12:10.
  return s.starts > kMaxStarts || now - FromUnixMillis(s.at) >= after;
}

}  // namespace

Rollback RollbackIfNeeded(const fs::path& dir, const fs::path& exe, WallTime now, const Hook& before,
                          const Hook& after, const RollbackOptions& opt) {
  FileSystem& files = filesOr(opt.files);
  Rollback out;
  State s = Load(dir);
  if (!due(s, now, opt.after)) return out;
  const fs::path old = Sibling(exe, kOldSuffix);
  const fs::path failed = Sibling(exe, kFailedSuffix);
  auto have = files.Exists(old);
  // Checked before the before hook, so nothing is stopped when there is no build to restore.
  if (!have || !*have) {
    Error why = have ? Errorf("stat {}: no such file or directory", PathText(old)) : have.error();
    out.status = Fail(WrapAs(why, "no previous build to roll back to: " + why.message()));
    return out;
  }

  if (before) before();
  Once end{after};
  // The agent may have confirmed the build, or installed another, while
  // before waited for it to stop.
  State again = Load(dir);
  // The version is compared as well, because a different pending update deserves its own trial.
  // The after hook still runs on this return.
  if (!again.Pending() || again.to != s.to) return out;

  (void)files.Remove(failed);
  (void)files.Rename(exe, failed);
  // The rejected build waits under the failed name until this rename works, so an error can move
  // it back into place.
  if (auto st = files.Rename(old, exe); !st) {
    (void)files.Rename(failed, exe);
    out.status = st;
    return out;
  }
  (void)files.Remove(failed);
  out.rolled_back = true;
  out.from = again.from;
  out.to = again.to;
  // Must come before to is cleared. Apply reads this list and refuses the version from now on.
  again.failed.push_back(again.to);
  again.from.clear();
  again.to.clear();
  again.at = 0;
  again.starts = 0;
  again.healthy = false;
  // rolled_back is already true here, so a caller can see a completed rollback together with a
  // failed status.
  if (auto st = Save(dir, again); !st) out.status = Fail(Wrap(st.error(), "update record"));
  return out;
}

bool RestoreMissing(const fs::path& exe, FileSystem* f) {
  FileSystem& files = filesOr(f);
  auto here = files.Exists(exe);
  // If the lookup itself fails, it is unknown whether exe exists, so nothing is moved.
  if (!here || *here) return false;
  const fs::path old = Sibling(exe, kOldSuffix);
  auto prev = files.Exists(old);
  if (!prev || !*prev) return false;
  if (auto st = files.Rename(old, exe); !st) {
    log::Printf("restore {}: {}", PathText(exe), st.error());
    return false;
  }
  log::Printf("{} was missing beside its previous build; put the previous build back", PathText(exe));
  return true;
}

}  // namespace vigrel::update
