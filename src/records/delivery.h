#pragma once
// What became of the records queued for the account. Each queued record gets
// the next number ("seq" on its history line); "delivery.json" says how far
// the account has acknowledged them and which were refused or never sent, so
// the history never claims a send that did not happen.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vigrel::records {

inline constexpr std::string_view kDeliveryFile = "delivery.json";

struct SeqRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct Delivery {
  // Ranges kept of each kind; the oldest go first (their history lines are
  // long rotated away by then).
  static constexpr std::size_t kMaxRanges = 256;

  std::int64_t sent = 0;         // "sent": the account has answered for every number up to this
  std::vector<SeqRange> rejected;  // "rejected": refused for good by the account, dropped
  std::vector<SeqRange> unsent;    // "unsent": dropped unsent (the agent stopped, the device left its account)

  enum class State { Unknown, Sent, Waiting, Rejected, Unsent };
  // The state of the record numbered seq; Unknown for 0 (lines of older
  // builds, and records that were never queued).
  State Of(std::int64_t seq) const;
  // The highest number this record knows of.
  std::int64_t Highest() const;
  // Records r in list (merged with the newest range when they touch).
  static void Add(std::vector<SeqRange>& list, SeqRange r);
  // Forgets ranges that end before seq.
  void ForgetBefore(std::int64_t seq);
};

// The text of a state in the local API and the history command: "sent",
// "waiting", "rejected", "unsent"; empty for Unknown.
std::string_view StateName(Delivery::State s);

// The record in dir; missing or unreadable: nothing acknowledged yet.
Delivery ReadDelivery(const std::filesystem::path& dir);
Status SaveDelivery(const std::filesystem::path& dir, const Delivery& d);

}  // namespace vigrel::records
