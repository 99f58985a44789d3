/*
 * Takes names out of the hosts file that the settings or the agent's own domains rule out, and
 * reports the lines they stood on. repairHosts reads the current settings and hands Repair a test
 * built on removeHost; Repair lets Clean compute the new text in memory and swaps the file only
 * when a line lost a name. Fingerprint then hashes the result into the State, so that a later
 * check can see whether the file has changed since.
 */
#include "guards/hosts.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/build.h"
#include "core/files.h"
#include "core/findings.h"
#include "core/log.h"
#include "core/posix.h"
#include "core/strings.h"
#include "dns/doh.h"

namespace vigrel::guards {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kSummaryLine = 200;
constexpr std::string_view kEllipsis = "\u2026";
constexpr auto kErrorEvery = std::chrono::hours(1);

std::string sysErr(std::string_view op, const fs::path& p, int err) {
  return fmt::format("{} {}: {}", op, PathText(p), std::strerror(err));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// At most limit bytes, never ending inside a UTF-8 sequence.
std::string_view cutAt(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  // s[n] is the first byte left out; while it continues a character, the cut moves back. With
  // limit 200 and a two-byte character at 199 and 200, s[200] is a continuation byte, so 199 bytes
  // are kept.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), static_cast<unsigned>(data.size()));
    if (n < 0 && errno == EINTR) continue;
    // write may take only part of the data, hence the loop. A zero return counts as EIO, as
    // retrying it could spin forever.
    if (n <= 0) return Failf("{}", std::strerror(n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string Fingerprint(const fs::path& path) {
  std::FILE* f = nullptr;
#if defined(_WIN32)
  f = _wfopen(path.c_str(), L"rb");
#else
  f = std::fopen(path.c_str(), "rb");
#endif
  if (!f) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  static thread_local std::string buf(1 << 16, '\0');
  while (ok) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) ok = EVP_DigestUpdate(ctx, buf.data(), n) == 1;
    // A short read is the end of the file or an error, and only ferror tells which. A file of
    // exactly 65536 bytes takes one full read and one of zero.
    if (n < buf.size()) {
      ok = ok && !std::ferror(f);
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  if (!ok) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

Cleaned Clean(std::string_view content, const RemoveFn& remove) {
  Cleaned out;
  out.content.reserve(content.size());
  std::vector<std::string_view> kept;
  while (!content.empty()) {
    const std::size_t nl = content.find('\n');
    const std::string_view line = nl == std::string_view::npos ? content : content.substr(0, nl + 1);
    content.remove_prefix(line.size());

    std::size_t body_len = line.size();
    while (body_len > 0 && (line[body_len - 1] == '\n' || line[body_len - 1] == '\r')) --body_len;
    const std::string_view body = line.substr(0, body_len);
    const std::string_view ending = line.substr(body_len);
    const std::size_t hash = body.find('#');
    const std::string_view data = body.substr(0, hash);
    const std::string_view comment = hash == std::string_view::npos ? std::string_view() : body.substr(hash);

    auto fields = Fields(data);
    if (fields.size() < 2) {
      out.content += line;
      continue;
    }
    kept.clear();
    for (std::size_t i = 1; i < fields.size(); ++i) {
      std::string h = ToLower(fields[i]);
      // Only the test sees the lower-cased name without its dot; kept holds the spelling from the
      // file.
      if (!h.empty() && h.back() == '.') h.pop_back();
      if (!remove(h)) kept.push_back(fields[i]);
    }
    if (kept.size() == fields.size() - 1) {
      out.content += line;
      continue;
    }
    out.changed.emplace_back(body);
    if (kept.empty()) continue;
    out.content += fields[0];
    out.content += '\t';
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) out.content += ' ';
      out.content += kept[i];
    }
    if (!comment.empty()) {
      out.content += ' ';
      out.content += comment;
    }
    out.content += ending;
  }
  return out;
}

Repaired Repair(const fs::path& path, const RemoveFn& remove, platform::Files& files) {
  Repaired r;
  auto text = ReadFile(path);
  if (!text) {
    if (Is(text.error(), ErrFileNotFound)) return r;
    r.status = Fail(text.error());
    return r;
  }
  Cleaned c = Clean(*text, remove);
  if (c.changed.empty()) return r;
  // Filled before writing, so a failed write also returns lines; only changed says that the file
  // was replaced.
  r.lines = std::move(c.changed);

  int mode = 0644;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
  std::error_code ec;
  // Renaming over a symbolic link would replace the link itself, so the target is resolved first.
  // The temporary file goes beside it because rename cannot cross file systems.
  fs::path real = fs::canonical(path, ec);
  if (ec) real = path;

  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    r.status = Failf("hosts: no random name for the temporary file");
    return r;
  }
  const fs::path tmp =
      real.parent_path() / PathFromText(".hosts-lumivale-" + HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd)));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    r.status = Failf("{}", sysErr("create", tmp, errno));
    return r;
  }
  Status w = writeAll(fd, c.content);
  // Flushed before the rename, so that the real name does not point at text still waiting to reach
  // the disk.
  if (w && ::fsync(fd) != 0) w = Failf("{}", std::strerror(errno));
  // Closed even after a failed write, while the first error is the one kept.
  if (::close(fd) != 0 && w) w = Failf("{}", std::strerror(errno));
  if (!w) {
    ::unlink(tmp.c_str());
    r.status = Failf("write {}: {}", PathText(tmp), w.error().message());
    return r;
  }
  (void)::chmod(tmp.c_str(), mode);
  if (::rename(tmp.c_str(), real.c_str()) != 0) {
    // Kept now because the calls below may overwrite errno.
    const int err = errno;
    // Windows refuses to replace a read-only file: clear the attribute for
    // one more try, and put it back if that fails too.
    auto was = files.ClearReadOnly(real);
    bool done = false;
    if (was && *was) {
      done = ::rename(tmp.c_str(), real.c_str()) == 0;
      if (!done) (void)files.SetReadOnly(real);
    }
    if (!done) {
      ::unlink(tmp.c_str());
      r.status = Failf("rename {} {}: {}", PathText(tmp), PathText(real), std::strerror(err));
      return r;
    }
  }
  r.changed = true;
  return r;
}

bool removeHost(std::string_view host, const rules::Settings& settings) {
  const std::string h = rules::Normalize(host);
  // Names without a dot, such as a printer's short name, are kept before the rules are asked.
  if (h == "localhost" || h.find('.') == std::string::npos) return false;
  // A plain suffix test: any name ending in the product's or the
  // upstream's domain goes, whatever the rules say.
  if (endsWith(h, SiteHost) || endsWith(h, dns::UpstreamDomain)) return true;
  if (rules::SafeSearchTarget(h, settings)) return true;
  return !rules::Classify(h, settings).allow;
}

std::string summarize(const std::vector<std::string>& lines) {
  std::string out;
  // Three lines are all listed; five give the first three and a closing ellipsis.
  const std::size_t n = lines.size() < 4 ? lines.size() : 3;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += "; ";
    std::string_view l = lines[i];
    if (l.size() > kSummaryLine) {
      out += cutAt(l, kSummaryLine);
      out += kEllipsis;
    } else {
      out += l;
    }
  }
  if (lines.size() >= 4) {
    out += "; ";
    out += kEllipsis;
  }
  return out;
}

void repairHosts(Host& h, State& st) {
  // Left empty while off or after a failure, so the next check repairs.
  st.hosts_print.clear();
  if (!h.feature("hostsRepair")) return;
  const fs::path& path = h.options().hosts_path;
  // Holding the shared pointer keeps one set of settings alive for the whole repair.
  auto settings = h.snapshot().settings;
  Repaired r = Repair(path, [&](std::string_view host) { return removeHost(host, *settings); }, h.platform().files);
  if (!r.status) {
    if (h.once("hosts-error", kErrorEvery)) log::Printf("hosts file: {}", r.status.error());
    return;
  }
  // Taken after the rename, so the guard's own write does not look like a change at the next
  // check.
  st.hosts_print = Fingerprint(path);
  if (!r.changed) return;
  // Counts lines, not names: one line that lost two names is one entry.
  const std::size_t n = r.lines.size();
  h.Event(category::kBypass, "hosts-file",
          fmt::format("The hosts file had {} entr{} that would get around Vigrel ({}). Vigrel removed them.", n,
                      n == 1 ? "y" : "ies", summarize(r.lines)));
}

}  // namespace vigrel::guards
