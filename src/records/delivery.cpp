/*
 * Keeps the fate of numbered records as one watermark plus two lists of ranges, and stores them as
 * a JSON object in the given directory. Loading is lenient: a missing file or a bad part leaves
 * the defaults, while good ranges beside it are kept. Ranges read from the file go through Add, so
 * they are merged and capped like new ones.
 */
#include "records/delivery.h"

#include <algorithm>

#include "core/files.h"
#include "core/json.h"

namespace vigrel::records {
namespace {

bool within(const std::vector<SeqRange>& list, std::int64_t seq) {
  for (const auto& r : list) {
    if (seq >= r.first && seq <= r.last) return true;
  }
  return false;
}

Json rangesJson(const std::vector<SeqRange>& list) {
  Json a = Json::array();
  for (const auto& r : list) a.push_back(Json::array({r.first, r.last}));
  return a;
}

void readRanges(const Json& j, std::string_view key, std::vector<SeqRange>& out) {
  const Json* v = Field(j, key);
  if (!v || !v->is_array()) return;
  for (const auto& r : *v) {
    if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer()) continue;
    SeqRange s{r[0].get<std::int64_t>(), r[1].get<std::int64_t>()};
    // Numbers start at 1, so zero, negative or reversed ranges are skipped.
    if (s.first > 0 && s.first <= s.last) Delivery::Add(out, s);
  }
}

}  // namespace

Delivery::State Delivery::Of(std::int64_t seq) const {
  if (seq <= 0) return State::Unknown;
  // A refusal or a drop is the last word on a record, whatever the
  // watermark passed since.
  if (within(rejected, seq)) return State::Rejected;
  if (within(unsent, seq)) return State::Unsent;
  // With sent at 10 and 4 to 5 rejected, 4 is Rejected, 6 is Sent and 11 is Waiting.
  return seq <= sent ? State::Sent : State::Waiting;
}

std::int64_t Delivery::Highest() const {
  std::int64_t h = sent;
  for (const auto& r : rejected) h = std::max(h, r.last);
  for (const auto& r : unsent) h = std::max(h, r.last);
  return h;
}

// Only the newest range is tried for merging, and the + 1 joins neighbours: after 5 to 7, adding 8
// to 9 gives 5 to 9, while 2 to 4 or 9 to 9 becomes a range of its own.
void Delivery::Add(std::vector<SeqRange>& list, SeqRange r) {
  if (!list.empty() && r.first <= list.back().last + 1 && r.last >= list.back().first) {
    list.back().first = std::min(list.back().first, r.first);
    list.back().last = std::max(list.back().last, r.last);
    return;
  }
  list.push_back(r);
  if (list.size() > kMaxRanges) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxRanges));
}

// A range that reaches seq stays whole: with seq 5, 3 to 4 goes and 3 to 8 stays.
void Delivery::ForgetBefore(std::int64_t seq) {
  auto old = [seq](const SeqRange& r) { return r.last < seq; };
  rejected.erase(std::remove_if(rejected.begin(), rejected.end(), old), rejected.end());
  unsent.erase(std::remove_if(unsent.begin(), unsent.end(), old), unsent.end());
}

std::string_view StateName(Delivery::State s) {
  switch (s) {
    case Delivery::State::Sent: return "sent";
    case Delivery::State::Waiting: return "waiting";
    case Delivery::State::Rejected: return "rejected";
    case Delivery::State::Unsent: return "unsent";
    case Delivery::State::Unknown: break;
  }
  return "";
}

Delivery ReadDelivery(const std::filesystem::path& dir) {
  Delivery d;
  auto bytes = ReadFile(dir / kDeliveryFile);
  if (!bytes) return d;
  auto j = ParseJSON(*bytes);
  if (!j || !j->is_object()) return d;
  std::int64_t sent = 0;
  if (ReadInt(*j, "sent", sent) && sent > 0) d.sent = sent;
  readRanges(*j, "rejected", d.rejected);
  readRanges(*j, "unsent", d.unsent);
  return d;
}

Status SaveDelivery(const std::filesystem::path& dir, const Delivery& d) {
  Json j = Json::object();
  j["sent"] = d.sent;
  j["rejected"] = rangesJson(d.rejected);
  j["unsent"] = rangesJson(d.unsent);
  return WriteFileAtomic(dir / kDeliveryFile, EncodeJSON(j));
}

}  // namespace vigrel::records
