#pragma once
// Errors are values. An Error carries its full message text, the identities
// of the sentinel errors it wraps (so Is() works through any number of
// Wrap() calls) and optionally one typed detail record (As<T>()).
#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace vigrel {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  const std::string& message() const noexcept { return msg_; }
  const std::string& what() const noexcept { return msg_; }

  // A new sentinel: an error with its own identity, recognised by Is().
  static Error Sentinel(std::string message);

  friend bool Is(const Error& err, const Error& sentinel);
  friend Error Wrap(const Error& cause, std::string_view context);
  friend Error WrapAs(const Error& cause, std::string message);
  friend Error Join(const std::vector<Error>& errs);
  template <class T>
  friend Error WithDetail(Error err, T detail);
  template <class T>
  friend const T* As(const Error& err);

 private:
  std::string msg_;
  std::vector<std::uint64_t> ids_;
  std::shared_ptr<const std::any> detail_;
};

// Is reports whether err is sentinel or wraps it.
bool Is(const Error& err, const Error& sentinel);
// Wrap gives "context: cause" keeping the cause's identities and detail.
Error Wrap(const Error& cause, std::string_view context);
// WrapAs gives an error with a message of the caller's choosing that still
// wraps cause (for forms like "%s: %w" where the context comes after).
Error WrapAs(const Error& cause, std::string message);
// Join puts the messages in order, separated by "; " (a log entry stays one
// line), and keeps every identity.
Error Join(const std::vector<Error>& errs);

template <class T>
Error WithDetail(Error err, T detail) {
  err.detail_ = std::make_shared<const std::any>(std::move(detail));
  return err;
}

template <class T>
const T* As(const Error& err) {
  if (!err.detail_) return nullptr;
  return std::any_cast<T>(err.detail_.get());
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------
// Result<T>: a value or an Error (the subset of std::expected we use; GCC's
// std::expected is not usable from clang, which builds the fuzzers).

struct Unexpected {
  Error error;
};

inline Unexpected Fail(Error e) { return Unexpected{std::move(e)}; }
template <class... Args>
Unexpected Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected{Error(fmt::format(f, std::forward<Args>(args)...))};
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& def) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(def));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : err_(std::move(u.error)), failed_(true) {}
  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  void value() const {}
  const Error& error() const& { return err_; }
  Error&& error() && { return std::move(err_); }

 private:
  Error err_;
  bool failed_ = false;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace vigrel

template <>
struct fmt::formatter<vigrel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vigrel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
