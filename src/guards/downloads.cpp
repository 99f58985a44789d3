/*
 * Looks up settled downloads by hash and quarantines the ones called malicious. The first scan
 * only records a baseline; later ones compare each file's size and time with the table in State,
 * so a file is read only after two scans saw it unchanged. From there a file passes through
 * hashFile, the service's lookup and, on a malicious verdict, quarantine, all on the same open
 * handle. Entries marked done are skipped until the file changes.
 */
#include "guards/downloads.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "core/findings.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace vigrel::guards {
namespace {

constexpr std::string_view kMalicious = "malicious";
constexpr std::size_t kNoteLimit = 1 << 20;
constexpr std::size_t kHashBuffer = 1 << 20;

constexpr std::array<std::string_view, 6> kPartialSuffixes = {".crdownload", ".part",  ".download",   ".partial",
                                                               ".tmp",       ".opdownload"};

// A path in the note: control characters escaped as %q would, without the
// quotes, so that no file name can add lines of its own.
std::string noteText(std::string_view s) {
  std::string q = Quote(s);
  return q.substr(1, q.size() - 2);
}

std::string noteLines(const std::filesystem::path& original, WallTime at) {
  // Cut to whole seconds so that the note's time carries no fraction.
  const WallTime whole = std::chrono::floor<std::chrono::seconds>(at);
  return fmt::format("original: {}\nquarantined: {}\n", noteText(PathText(original)), FormatRFC3339(whole));
}

// Frees the context on every return path of hashFile; EVP_MD_CTX_free accepts null, so a failed
// allocation needs no special case.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

HashService accountHashes(Host& h) {
  // The lambda shares ownership of this client, so the service and its copies stay usable after
  // this function returns. Whether it is usable is settled here, from the client as it is now.
  auto client = std::make_shared<account::Client>(h.client());
  HashService svc;
  svc.usable = !client->token.empty() && !client->local_only;
  svc.lookup = [client](std::string_view sha256, account::HashVerdict& out) {
    return client->LookupHash(sha256, out);
  };
  return svc;
}

bool partial(std::string_view name) {
  const std::string lower = ToLower(name);
  // Hidden files and "~$" lock files count as unfinished too. When a browser renames
  // "a.zip.crdownload" to "a.zip", the new path has no table entry and starts its own two-scan
  // wait.
  if (HasPrefix(lower, ".") || HasPrefix(lower, "~$")) return true;
  for (auto suffix : kPartialSuffixes) {
    if (HasSuffix(lower, suffix)) return true;
  }
  return false;
}

Result<std::string> hashFile(platform::OpenedFile& f) {
  Digest d;
  if (!d.ctx || EVP_DigestInit_ex(d.ctx, EVP_sha256(), nullptr) != 1) return Failf("sha256: cannot start");
  std::vector<char> buf(kHashBuffer);
  std::uint64_t off = 0;
  for (;;) {
    auto n = f.ReadAt(off, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    off += *n;
    // The listing's size check cannot cover a file that grows while it is read, so the bytes
    // actually read are counted too. Exactly 512 MiB still passes.
    if (off > kMaxScanSize) return Failf("grew past {} bytes while being read", kMaxScanSize);
    EVP_DigestUpdate(d.ctx, buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(d.ctx, md, &len) != 1) return Failf("sha256: cannot finish");
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Result<std::filesystem::path> quarantine(Host& h, platform::OpenedFolder& from, std::string_view name,
                                         platform::OpenedFile& f, const std::string& hash) {
  auto q = h.platform().downloads.OpenQuarantine(h.dir() / std::string(kQuarantineDir));
  if (!q) return Fail(q.error());
  const std::string bin = hash + ".bin";
  const std::string txt = hash + ".txt";
  const std::filesystem::path original = from.Path() / PathFromText(name);

  // The same content came before: keep that copy, drop this one and say
  // where it came from too. Anything else under the name is replaced.
  if (auto prev = (*q)->Open(bin); prev && *prev) {
    // The stored copy is hashed again instead of relying on its name: a damaged or altered one
    // must not cause the new download to be dropped.
    auto prev_hash = hashFile(**prev);
    // Closes the old copy before Take may have to replace it.
    prev->reset();
    if (prev_hash && *prev_hash == hash) {
      if (auto st = from.RemoveIfSame(name, f); !st) return Fail(st.error());
      // An unreadable note counts as empty, so the new origin is still written. The added newline
      // keeps it from joining an unfinished last line.
      auto note = (*q)->Read(txt, kNoteLimit);
      std::string text = note ? *note : std::string();
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += noteLines(original, h.now());
      (void)(*q)->Write(txt, text);
      return (*q)->Path();
    }
  }

  if (auto st = (*q)->Take(from, name, f, bin); !st) return Fail(st.error());
  (void)(*q)->Write(txt, noteLines(original, h.now()) + "sha256: " + hash + "\n");
  return (*q)->Path();
}

void scanDownloads(Host& h, State& s, const HashService& svc) {
  if (!svc.usable) return;
  auto& dl = h.platform().downloads;

  if (!s.downloads) {
    // The baseline: what is there now was there before the scan began.
    auto& table = s.downloads.emplace();
    for (const auto& dir : dl.Folders()) {
      auto folder = dl.OpenFolder(dir);
      if (!folder) continue;
      auto entries = (*folder)->List();
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (!e.regular) continue;
        // Marked done, so a baseline file is looked up only if its size or time changes later.
        table[PathText((*folder)->Path() / PathFromText(e.name))] = {e.size, e.mod, true, {}};
      }
    }
    return;
  }

  auto& table = *s.downloads;
  int looked_up = 0;
  for (const auto& dir : dl.Folders()) {
    auto folder = dl.OpenFolder(dir);
    if (!folder) continue;
    auto entries = (*folder)->List();
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (!e.regular || e.size == 0 || e.size > kMaxScanSize || partial(e.name)) continue;
      const std::string key = PathText((*folder)->Path() / PathFromText(e.name));
      auto it = table.find(key);
      const bool same = it != table.end() && it->second.size == e.size && it->second.mod == e.mod;
      if (same && it->second.done) continue;
      if (!same) {
        // It must look the same at the next scan before it is read.
        table[key] = {e.size, e.mod, false, {}};
        continue;
      }
      // Files beyond the limit keep done unset and are taken up by the next scan. Skipped and
      // merely recorded files do not count towards it.
      if (looked_up == kMaxHashesPerScan) return;
      dlSeen& seen = it->second;
      // Set before the work, so a file that cannot be opened or hashed is not tried at every scan;
      // the paths that want another attempt clear it again.
      seen.done = true;

      auto opened = (*folder)->Open(e.name);
      if (!opened || !*opened) continue;  // gone, a link, several links: nothing to look up
      platform::OpenedFile& file = **opened;
      // Replaced between the listing and the open: a new version.
      if (file.Size() != e.size || file.Mod() != e.mod) {
        seen = {file.Size(), file.Mod(), false, {}};
        continue;
      }
      ++looked_up;
      // A hash left from an earlier failed lookup is reused, as size and time still match, so the
      // retry does not read the file again.
      if (seen.hash.empty()) {
        auto hash = hashFile(file);
        if (!hash) continue;
        // Written to while it was read: what was hashed is not the file.
        if (file.Size() != e.size || file.Mod() != e.mod) {
          seen = {file.Size(), file.Mod(), false, {}};
          continue;
        }
        seen.hash = *hash;
      }

      account::HashVerdict verdict;
      if (auto st = svc.lookup(seen.hash, verdict); !st) {
        log::Printf("hash lookup: {}", st.error().message());
        // The service may answer later. The hash stays in the entry and only the lookup is
        // repeated.
        seen.done = false;
        continue;
      }
      if (verdict.verdict != kMalicious) continue;

      const std::string hash = seen.hash;
      const std::string match = verdict.name.empty() ? "known malware" : verdict.name;
      // A failed move still raises the event, with a text telling the user not to open the file.
      auto where = quarantine(h, **folder, e.name, file, hash);
      std::string text = where ? fmt::format("{} matched {}. Vigrel moved it to quarantine ({}).", e.name, match,
                                             PathText(*where))
                               : fmt::format("{} matched {}. Vigrel could not move it ({}); don't open it.", e.name,
                                             match, where.error().message());
      h.Event(category::kMalware, "download:" + hash.substr(0, 16), text);
    }
  }
}

}  // namespace vigrel::guards
