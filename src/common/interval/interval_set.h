#pragma once
// A set of keys held as disjoint intervals: the read set of a transaction on one index (what it
// has read, so what a later write must not touch), and what the index snapshot cache holds.
//
// The set is `All` (every key, nothing stored) or an ordered map from start to end of disjoint,
// non-empty intervals in which no interval ends exactly where the next one starts: `add` merges
// overlapping and touching intervals, and a set that comes to cover every key becomes `All`.
// The bytes held by the stored keys are counted as intervals come and go, so the heap size of a
// read set costs no walk.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <utility>

#include "common/interval/interval.h"

namespace quorva::common::interval {

class MembershipCursor;
class IntervalComponents;
class IntervalSetIter;

class IntervalSet {
 public:
  // Starts empty (no intervals).
  IntervalSet() = default;
  static IntervalSet all() {
    IntervalSet s;
    s.all_ = true;
    return s;
  }

  // Adds every key of `interval`, merging it with the stored intervals it overlaps or touches.
  void add(Interval interval);

  bool is_all() const noexcept { return all_; }
  // No key at all (no stored interval and not `All`).
  bool is_empty() const noexcept { return !all_ && map_.empty(); }
  // Stored intervals (1 for `All`).
  size_t interval_count() const noexcept { return all_ ? 1 : map_.size(); }

  bool contains(KeyBytes key) const noexcept;
  // The interval with the greatest start <= key (the full interval for `All`); its end may lie
  // at or before the key.
  std::optional<IntervalRef> interval_preceding(KeyBytes key) const noexcept;

  // The intervals in ascending order (the full interval once for `All`).
  IntervalSetIter iter() const noexcept;
  // A forward cursor for membership tests of keys in non-decreasing order.
  MembershipCursor membership_cursor() const noexcept;
  // Cuts `interval` into consecutive non-empty pieces, alternately inside and outside the set,
  // covering it exactly, in ascending order; nothing for an empty interval. Lazy: each piece is
  // found when asked for. The pieces borrow from the set and from `interval`'s bytes.
  IntervalComponents split_interval_components(IntervalRef interval) const noexcept;

  // Running key bytes plus the ordered map's node estimate; 0 for `All`.
  uint64_t heap_size() const;

  friend bool operator==(const IntervalSet& a, const IntervalSet& b) noexcept {
    return a.all_ == b.all_ && a.map_ == b.map_;
  }
  friend std::ostream& operator<<(std::ostream& os, const IntervalSet& s);

 private:
  // Transparent ordering so that positioning takes borrowed bytes.
  struct StartLess {
    using is_transparent = void;
    bool operator()(const StartIncluded& a, const StartIncluded& b) const noexcept {
      return compare_keys(a.bytes(), b.bytes()) < 0;
    }
    bool operator()(const StartIncluded& a, KeyBytes b) const noexcept {
      return compare_keys(a.bytes(), b) < 0;
    }
    bool operator()(KeyBytes a, const StartIncluded& b) const noexcept {
      return compare_keys(a, b.bytes()) < 0;
    }
  };
  using Map = std::map<StartIncluded, End, StartLess>;

  friend class MembershipCursor;
  friend class IntervalComponents;
  friend class IntervalSetIter;

  // The stored interval with the greatest start <= key, or end().
  Map::const_iterator preceding(KeyBytes key) const noexcept;
  void become_all() noexcept;

  bool all_ = false;
  Map map_;
  uint64_t key_bytes_ = 0;  // allocated bytes of every stored start and end key
};

// The intervals of a set in ascending order.
class IntervalSetIter {
 public:
  std::optional<IntervalRef> next() noexcept;

 private:
  friend class IntervalSet;
  explicit IntervalSetIter(const IntervalSet& set) noexcept
      : set_(&set), it_(set.map_.begin()), all_pending_(set.all_) {}
  const IntervalSet* set_;
  IntervalSet::Map::const_iterator it_;
  bool all_pending_;
};

// Membership of a run of keys presented in non-decreasing order, in one forward pass over the
// set's intervals (each interval is passed at most once over the run).
class MembershipCursor {
 public:
  bool contains(KeyBytes key) noexcept;

 private:
  friend class IntervalSet;
  explicit MembershipCursor(const IntervalSet& set) noexcept
      : set_(&set), it_(set.map_.begin()), all_(set.all_) {}
  const IntervalSet* set_;
  IntervalSet::Map::const_iterator it_;
  bool all_;
};

// The lazy sequence of `IntervalSet::split_interval_components`: (inside the set, piece).
class IntervalComponents {
 public:
  std::optional<std::pair<bool, IntervalRef>> next() noexcept;

 private:
  friend class IntervalSet;
  IntervalComponents(const IntervalSet& set, IntervalRef interval) noexcept;

  const IntervalSet* set_;
  IntervalRef interval_;
  // Where the next piece starts, and the next stored interval to look at.
  KeyBytes cursor_;
  IntervalSet::Map::const_iterator it_;
  enum class Stage { kStart, kWalk, kInside, kDone } stage_ = Stage::kStart;
};

}  // namespace quorva::common::interval
