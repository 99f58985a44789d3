#pragma once
// Record JSON from one field table. A record's keys, their order and which
// are left out when empty are written once, as a table of fields, and the
// table drives both writing (members in table order) and reading (the
// json.h rules: case-insensitive keys when there is no exact match, the last
// duplicate wins, absent or null leaves the default).
//
//   const record::Table<Block> kBlock{
//       record::F("at", &Block::at),
//       record::F("host", &Block::host),
//       record::F("client", &Block::client, record::kOmitEmpty),
//   };
//   Json j; kBlock.Write(b, j);       Status st = kBlock.Read(j, b);
//
// Member types with a codec: std::string, bool, std::int64_t,
// std::vector<std::string>, std::optional<std::vector<std::string>> (null
// when none), WallTime (RFC 3339 in local time; "" or absent reads as the
// default). Anything else is a Custom field. Only json_fwd.hpp is needed
// here; the file that defines a table includes core/json.h.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_fwd.h"

namespace vigrel::record {

enum class Omit { kNever, kWhenEmpty };
inline constexpr Omit kOmitEmpty = Omit::kWhenEmpty;

// The codecs: put writes obj[key]; get reads obj's member key onto v.
void Put(Json& obj, std::string_view key, const std::string& v);
void Put(Json& obj, std::string_view key, bool v);
void Put(Json& obj, std::string_view key, std::int64_t v);
void Put(Json& obj, std::string_view key, const std::vector<std::string>& v);
void Put(Json& obj, std::string_view key, const std::optional<std::vector<std::string>>& v);
void Put(Json& obj, std::string_view key, WallTime v);
Status Get(const Json& obj, std::string_view key, std::string& v);
Status Get(const Json& obj, std::string_view key, bool& v);
Status Get(const Json& obj, std::string_view key, std::int64_t& v);
Status Get(const Json& obj, std::string_view key, std::vector<std::string>& v);
Status Get(const Json& obj, std::string_view key, std::optional<std::vector<std::string>>& v);
Status Get(const Json& obj, std::string_view key, WallTime& v);

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(bool v) { return !v; }
inline bool Empty(std::int64_t v) { return v == 0; }
inline bool Empty(const std::vector<std::string>& v) { return v.empty(); }
inline bool Empty(const std::optional<std::vector<std::string>>& v) { return !v; }
inline bool Empty(WallTime v) { return v == WallTime{}; }

// Makes obj an empty object; whether j is an object (non-template helpers,
// so this header needs no complete Json).
void MakeObject(Json& obj);
bool IsObject(const Json& j);
Error NotAnObject(const Json& j, std::string_view what);

template <class T>
struct Field {
  std::string_view key;
  // Left out on writing when set and it says the value is empty.
  std::function<bool(const T&)> empty;
  std::function<void(const T&, Json&, std::string_view)> put;
  std::function<Status(const Json&, std::string_view, T&)> get;
};

// A field of a member with a codec.
template <class T, class M>
Field<T> F(std::string_view key, M T::*m, Omit omit = Omit::kNever) {
  Field<T> f;
  f.key = key;
  if (omit == Omit::kWhenEmpty) f.empty = [m](const T& v) { return Empty(v.*m); };
  f.put = [m](const T& v, Json& j, std::string_view k) { Put(j, k, v.*m); };
  f.get = [m](const Json& j, std::string_view k, T& v) { return Get(j, k, v.*m); };
  return f;
}

// A field with its own writing and reading (nested records, maps, kept
// text). get may be empty for a field that is only written.
template <class T>
Field<T> Custom(std::string_view key, std::function<void(const T&, Json&, std::string_view)> put,
                std::function<Status(const Json&, std::string_view, T&)> get,
                std::function<bool(const T&)> empty = {}) {
  return Field<T>{key, std::move(empty), std::move(put), std::move(get)};
}

template <class T>
class Table {
 public:
  Table(std::initializer_list<Field<T>> fields) : fields_(fields) {}

  // Replaces out with the record's object.
  void Write(const T& v, Json& out) const {
    MakeObject(out);
    for (const auto& f : fields_) {
      if (f.empty && f.empty(v)) continue;
      f.put(v, out, f.key);
    }
  }

  // Reads j onto out, field by field in table order; the first field of the
  // wrong type is the error. Lenient: such a field is left as it was and
  // the others still count.
  Status Read(const Json& j, T& out, bool lenient = false) const {
    if (!IsObject(j)) return Fail(NotAnObject(j, "a record"));
    for (const auto& f : fields_) {
      if (!f.get) continue;
      if (auto st = f.get(j, f.key, out); !st && !lenient) return st;
    }
    return Ok();
  }

  const std::vector<Field<T>>& Fields() const { return fields_; }

 private:
  std::vector<Field<T>> fields_;
};

}  // namespace vigrel::record
