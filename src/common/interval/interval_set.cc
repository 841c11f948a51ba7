#include "common/interval/interval_set.h"

#include "base/error/panic.h"
#include "value/heap_size.h"

namespace quorva::common::interval {

namespace hs = ::quorva::value::heap_detail;

namespace {

uint64_t entry_bytes(const StartIncluded& start, const End& end) {
  return hs::add(start.heap_size(), end.heap_size());
}

}  // namespace

void IntervalSet::become_all() noexcept {
  all_ = true;
  map_.clear();
  key_bytes_ = 0;
}

IntervalSet::Map::const_iterator IntervalSet::preceding(KeyBytes key) const noexcept {
  auto it = map_.upper_bound(key);
  if (it == map_.begin()) return map_.end();
  return std::prev(it);
}

void IntervalSet::add(Interval interval) {
  if (interval.end.is_unbounded() && interval.start.key.empty()) {
    become_all();
    return;
  }
  if (interval.is_empty() || all_) return;

  StartIncluded start = std::move(interval.start);
  End end = std::move(interval.end);

  // The stored interval with the greatest start <= the new end (an interval starting exactly at
  // the new end touches it and is merged).
  Map::iterator it;
  if (end.is_unbounded()) {
    it = map_.empty() ? map_.end() : std::prev(map_.end());
  } else {
    it = map_.upper_bound(end.excluded_key()->bytes());
    it = it == map_.begin() ? map_.end() : std::prev(it);
  }

  // Walk left through every stored interval that overlaps or touches [start, end); the first
  // one may reach beyond the new end, the earlier ones end before it starts.
  while (it != map_.end()) {
    if (const BinaryKey* pe = it->second.excluded_key();
        pe != nullptr && compare_keys(pe->bytes(), start.bytes()) < 0) {
      break;
    }
    Map::iterator before = it == map_.begin() ? map_.end() : std::prev(it);
    auto node = map_.extract(it);
    key_bytes_ = hs::sub(key_bytes_, entry_bytes(node.key(), node.mapped()));
    if (node.mapped() > end) end = std::move(node.mapped());
    if (node.key() <= start) {
      start = std::move(node.key());
      break;
    }
    it = before;
  }

  if (start.key.empty() && end.is_unbounded()) {
    become_all();
    return;
  }
  uint64_t added = entry_bytes(start, end);
  bool inserted = map_.emplace(std::move(start), std::move(end)).second;
  QUORVA_CHECK(inserted, "interval set: merged interval collides with a stored start");
  key_bytes_ = hs::add(key_bytes_, added);
}

bool IntervalSet::contains(KeyBytes key) const noexcept {
  if (all_) return true;
  auto it = preceding(key);
  return it != map_.end() && it->second.is_above(key);
}

std::optional<IntervalRef> IntervalSet::interval_preceding(KeyBytes key) const noexcept {
  if (all_) return IntervalRef{KeyBytes(), std::nullopt};
  auto it = preceding(key);
  if (it == map_.end()) return std::nullopt;
  return IntervalRef{it->first.bytes(), it->second.bytes()};
}

IntervalSetIter IntervalSet::iter() const noexcept { return IntervalSetIter(*this); }

MembershipCursor IntervalSet::membership_cursor() const noexcept { return MembershipCursor(*this); }

IntervalComponents IntervalSet::split_interval_components(IntervalRef interval) const noexcept {
  return IntervalComponents(*this, interval);
}

uint64_t IntervalSet::heap_size() const {
  if (all_) return 0;
  using value::btree_internal_size;
  using value::btree_leaf_size;
  return hs::add(key_bytes_,
                 value::btree_node_estimate(map_.size(), btree_leaf_size<StartIncluded, End>(),
                                            btree_internal_size<StartIncluded, End>()));
}

std::ostream& operator<<(std::ostream& os, const IntervalSet& s) {
  if (s.all_) return os << "All";
  os << '{';
  bool first = true;
  for (const auto& [start, end] : s.map_) {
    if (!first) os << ", ";
    first = false;
    os << IntervalRef{start.bytes(), end.bytes()};
  }
  return os << '}';
}

std::optional<IntervalRef> IntervalSetIter::next() noexcept {
  if (all_pending_) {
    all_pending_ = false;
    return IntervalRef{KeyBytes(), std::nullopt};
  }
  if (set_->all_ || it_ == set_->map_.end()) return std::nullopt;
  IntervalRef r{it_->first.bytes(), it_->second.bytes()};
  ++it_;
  return r;
}

bool MembershipCursor::contains(KeyBytes key) noexcept {
  if (all_) return true;
  for (; it_ != set_->map_.end(); ++it_) {
    if (it_->second.is_above(key)) return compare_keys(it_->first.bytes(), key) <= 0;
  }
  return false;
}

IntervalComponents::IntervalComponents(const IntervalSet& set, IntervalRef interval) noexcept
    : set_(&set), interval_(interval), cursor_(interval.start), it_(set.map_.end()) {}

std::optional<std::pair<bool, IntervalRef>> IntervalComponents::next() noexcept {
  const auto& e = interval_.end;
  switch (stage_) {
    case Stage::kStart: {
      if (interval_.is_empty()) {
        stage_ = Stage::kDone;
        return std::nullopt;
      }
      if (set_->all_) {
        stage_ = Stage::kDone;
        return std::make_pair(true, interval_);
      }
      const KeyBytes s = interval_.start;
      auto p = set_->preceding(s);
      stage_ = Stage::kWalk;
      if (p != set_->map_.end()) {
        std::optional<KeyBytes> pe = p->second.bytes();
        if (compare_end_bounds(e, pe) <= 0) {
          stage_ = Stage::kDone;
          return std::make_pair(true, interval_);
        }
        // Here P ends before the given end, so its end is a key.
        if (compare_keys(*pe, s) > 0) {
          cursor_ = *pe;
          it_ = std::next(p);
          return std::make_pair(true, IntervalRef{s, pe});
        }
      }
      cursor_ = s;
      it_ = set_->map_.lower_bound(s);
      return next();
    }
    case Stage::kWalk: {
      // The next stored interval starting before the given end, if any; stored intervals never
      // touch, so each piece between them is non-empty.
      if (it_ != set_->map_.end() && (!e || compare_keys(it_->first.bytes(), *e) < 0)) {
        stage_ = Stage::kInside;
        return std::make_pair(false, IntervalRef{cursor_, it_->first.bytes()});
      }
      stage_ = Stage::kDone;
      return std::make_pair(false, IntervalRef{cursor_, e});
    }
    case Stage::kInside: {
      KeyBytes qs = it_->first.bytes();
      std::optional<KeyBytes> qe = it_->second.bytes();
      if (compare_end_bounds(e, qe) <= 0) {
        stage_ = Stage::kDone;
        return std::make_pair(true, IntervalRef{qs, e});
      }
      cursor_ = *qe;
      ++it_;
      stage_ = Stage::kWalk;
      return std::make_pair(true, IntervalRef{qs, qe});
    }
    case Stage::kDone:
      break;
  }
  return std::nullopt;
}

}  // namespace quorva::common::interval
