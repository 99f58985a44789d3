/*
 * Builds and combines errors whose identity is a list of numbers kept apart from the text.
 * Sentinel draws a fresh number, wrapping copies the list, Join concatenates the lists, and Is
 * searches for the sentinel's number, so rewording a message never breaks a match.
 */
#include "core/error.h"

#include <algorithm>
#include <atomic>

namespace vigrel {

Error Error::Sentinel(std::string message) {
  static std::atomic<std::uint64_t> next{1};
  Error e(std::move(message));
  e.ids_.push_back(next.fetch_add(1));
  return e;
}

bool Is(const Error& err, const Error& sentinel) {
  // A plain error has no number, so nothing matches it, not even itself.
  if (sentinel.ids_.empty()) return false;
  const auto id = sentinel.ids_.front();
  return std::find(err.ids_.begin(), err.ids_.end(), id) != err.ids_.end();
}

Error Wrap(const Error& cause, std::string_view context) {
  Error e = cause;
  e.msg_ = std::string(context) + ": " + cause.msg_;
  return e;
}

Error WrapAs(const Error& cause, std::string message) {
  Error e = cause;
  e.msg_ = std::move(message);
  return e;
}

Error Join(const std::vector<Error>& errs) {
  Error out;
  bool first = true;
  for (const auto& e : errs) {
    if (!first) out.msg_ += "; ";
    first = false;
    out.msg_ += e.msg_;
    out.ids_.insert(out.ids_.end(), e.ids_.begin(), e.ids_.end());
    if (!out.detail_) out.detail_ = e.detail_;
  }
  return out;
}

}  // namespace vigrel
