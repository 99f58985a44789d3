#include "rules/list_index.h"

#include "rules/flat_index.h"
#include "rules/hostname.h"

namespace vigrel::rules {
namespace {

// Three slots for every four entries at most: short probe runs, and the
// table stays near ten bytes an entry.
std::size_t slotsFor(std::size_t entries) { return entries + entries / 3 + 8; }

const std::string& entryOf(std::uint32_t ref, const Profile& p, std::uint32_t block_bit) {
  const auto& list = (ref & block_bit) ? p.block : p.allow;
  return list[ref & ~block_bit];
}

}  // namespace

std::shared_ptr<const ListIndex> ListIndex::Build(const Profile& p) {
  const std::size_t total = p.allow.size() + p.block.size();
  if (total == 0 || p.allow.size() >= kBlockBit || p.block.size() >= kBlockBit) return nullptr;
  auto idx = std::shared_ptr<ListIndex>(new ListIndex());
  idx->slots_.assign(slotsFor(total), Slot{0, kEmpty});
  idx->allow_ = listKey(p.allow);
  idx->block_ = listKey(p.block);
  // A big list's slots are nearly all cache misses: the home slots of the
  // next few entries are fetched while the current one goes in.
  constexpr std::size_t kAhead = 8;
  auto add = [&](const std::vector<std::string>& list, std::uint32_t bit) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i + kAhead < list.size()) {
        const std::string& next = list[i + kAhead];
        __builtin_prefetch(&idx->slots_[idx->home(FlatIndex::Hash(next))], 1);
      }
      HostName n(list[i]);
      if (!n.view().empty() && idx->insert(n.view(), bit | static_cast<std::uint32_t>(i), p)) ++idx->entries_;
    }
  };
  add(p.allow, 0);
  add(p.block, kBlockBit);
  return idx;
}

bool ListIndex::insert(std::string_view key, std::uint32_t ref, const Profile& p) {
  const std::uint64_t h = FlatIndex::Hash(key);
  const auto tag = static_cast<std::uint32_t>(h);
  const std::size_t n = slots_.size();
  for (std::size_t i = home(h);; i = (i + 1 == n) ? 0 : i + 1) {
    Slot& s = slots_[i];
    if (s.ref == kEmpty) {
      s = Slot{tag, ref};
      return true;
    }
    // The same name twice in one list needs one slot.
    if (s.tag == tag && (s.ref & kBlockBit) == (ref & kBlockBit) &&
        HostName(entryOf(s.ref, p, kBlockBit)).view() == key) {
      return false;
    }
  }
}

ListIndex::Hits ListIndex::Match(std::string_view h, const Profile& p) const {
  Hits out;
  const std::size_t n = slots_.size();
  std::size_t pos = 0;
  while (true) {
    const std::string_view s = h.substr(pos);
    const std::uint64_t hash = FlatIndex::Hash(s);
    const auto tag = static_cast<std::uint32_t>(hash);
    for (std::size_t i = home(hash);; i = (i + 1 == n) ? 0 : i + 1) {
      const Slot& slot = slots_[i];
      if (slot.ref == kEmpty) break;
      if (slot.tag != tag) continue;
      bool& hit = (slot.ref & kBlockBit) ? out.block : out.allow;
      if (!hit && HostName(entryOf(slot.ref, p, kBlockBit)).view() == s) hit = true;
    }
    if (out.allow && out.block) return out;
    const std::size_t dot = h.find('.', pos);
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

void IndexLists(Profile& p) { p.lists = ListIndex::Build(p); }

}  // namespace vigrel::rules
