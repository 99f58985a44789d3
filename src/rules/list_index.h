#pragma once
// The suffix index of one profile's allow and block lists. A query checks
// each of its own suffixes (the whole name and every tail after a dot)
// against one open-addressing table, so the cost follows the name's labels,
// not the length of the lists. Slots hold a hash tag and the entry's place
// in its list; a tag match is confirmed against the entry itself, so a
// crafted name can never borrow another entry's verdict.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rules.h"

namespace vigrel::rules {

class ListIndex {
 public:
  // The index of p's lists as they are now; null when both are empty.
  static std::shared_ptr<const ListIndex> Build(const Profile& p);

  // Whether this index was built from exactly p's lists (the same vectors,
  // not a copy of them, at the same length).
  bool Covers(const Profile& p) const noexcept {
    return listKey(p.allow) == allow_ && listKey(p.block) == block_;
  }

  struct Hits {
    bool allow = false;
    bool block = false;
  };
  // Which of p's lists h (normalised) falls under. p must be covered.
  Hits Match(std::string_view h, const Profile& p) const;

  std::size_t MemoryBytes() const noexcept { return slots_.capacity() * sizeof(Slot); }
  std::size_t Entries() const noexcept { return entries_; }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t ref;  // kEmpty, or the list bit and the entry's position
  };
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::uint32_t kBlockBit = 0x80000000u;

  struct ListKey {
    std::uintptr_t data = 0;
    std::size_t size = 0;
    bool operator==(const ListKey&) const = default;
  };
  static ListKey listKey(const std::vector<std::string>& v) noexcept {
    return {reinterpret_cast<std::uintptr_t>(v.data()), v.size()};
  }

  // The hash's high half picks the home slot (the table is under 2^32
  // slots), the low half is the tag.
  std::size_t home(std::uint64_t h) const noexcept {
    return static_cast<std::size_t>(((h >> 32) * slots_.size()) >> 32);
  }
  bool insert(std::string_view key, std::uint32_t ref, const Profile& p);

  std::vector<Slot> slots_;
  std::size_t entries_ = 0;
  ListKey allow_;
  ListKey block_;
};

}  // namespace vigrel::rules
