#include "records/history.h"

#include "core/posix.h"

#include <mutex>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

namespace vigrel::records {
namespace {

std::mutex& logMu() {
  static std::mutex mu;
  return mu;
}

// A disk that refuses one write usually refuses the next thousand: each kind
// of failure is logged when it starts, not for every record (under logMu).
struct FailureNote {
  std::string_view what;
  bool failing = false;
  void Saw(const Status& st) {
    if (st) {
      failing = false;
    } else if (!failing) {
      failing = true;
      log::Printf("{}: {}", what, st.error());
    }
  }
};
FailureNote append_note{"history"};
FailureNote rotate_note{"history rotation"};

}  // namespace

Json ToJson(const Logged& l) {
  Json j = ToJson(l.block);
  if (!l.sent_as.empty()) j["sentAs"] = l.sent_as;
  if (l.seq > 0) j["seq"] = l.seq;
  return j;
}

bool FromJson(const Json& j, Logged& out) {
  if (!FromJson(j, out.block)) return false;
  std::string sent;
  if (!ReadString(j, "sentAs", sent)) return false;
  out.sent_as = sent;
  // A number that does not read is no number: the line stays readable.
  std::int64_t seq = 0;
  out.seq = ReadInt(j, "seq", seq) && seq > 0 ? seq : 0;
  return true;
}

std::vector<Logged> Recent(const std::filesystem::path& dir, std::size_t n) {
  auto lines = ReadJSONLines(dir / kHistoryFile);
  std::vector<Logged> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < n; ++it) {
    Logged l;
    if (FromJson(*it, l)) out.push_back(std::move(l));
  }
  return out;
}

void AppendLog(const std::filesystem::path& dir, const Block& b, std::string_view sent_as, std::int64_t seq) {
  std::lock_guard l(logMu());
  if (auto st = EnsurePrivateDir(dir); !st) {
    append_note.Saw(st);
    return;
  }
  const auto path = dir / kHistoryFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) > kHistoryRotateAbove) {
    auto keep = Recent(dir, kHistoryKeep);
    std::string data;
    for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
      data += EncodeJSON(ToJson(*it));
      data += '\n';
    }
    // Through a temporary file and a rename, so a crash never loses the history.
    rotate_note.Saw(WriteFileAtomic(path, data));
  }
  append_note.Saw(AppendLine(path, EncodeJSON(ToJson(Logged{b, std::string(sent_as), seq}))));
}

}  // namespace vigrel::records
