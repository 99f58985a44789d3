#pragma once
// Every term pattern in one set, so a host that no term can hit costs one
// scan instead of one per category.
#include <re2/re2.h>
#include <re2/set.h>

namespace vigrel::rules {

struct TermSet {
  explicit TermSet(const RE2::Options& o) : set(o, RE2::UNANCHORED) {}
  RE2::Set set;
};

}  // namespace vigrel::rules
