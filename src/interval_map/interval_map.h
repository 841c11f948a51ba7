#pragma once
// The key intervals of many subscribers (subscriptions, index cache entries), answering one
// question fast: which subscribers hold an interval that contains a given key.
//
// The intervals live in a treap keyed by interval start (in-order starts non-decreasing; every
// node's random priority <= its children's, smallest at the root) whose nodes each name the
// node of greatest end in their subtree (`max_end`, an unbounded end greatest), so a query
// skips every subtree whose intervals all end at or before the key. Nodes live in one slab and
// link to each other by 32-bit keys (slot index + 1; 0 means "none"); freed slots are reused,
// most recently freed first. Each subscriber's nodes form a singly linked list.
//
// Contract:
// - a subscriber is registered once, with all its intervals (`insert`), and `remove` drops all
//   of them; inserting a registered subscriber, removing an unknown one, or adding an interval
//   for an unknown one is a caller bug and ends the process;
// - a query reports the subscriber of every stored interval that contains the key, once per
//   interval, in ascending order of interval start; empty intervals are stored, never reported;
// - `TooFull` only when no node key is left (4,294,967,295 nodes at once); `insert` then rolls
//   the subscriber back.
// No internal locking: the owner serializes access.
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error/panic.h"
#include "common/interval/interval.h"

namespace quorva::interval_map {

using common::interval::Interval;
using common::interval::KeyBytes;

using Subscriber = uint64_t;

enum class InsertResult { Ok, TooFull };
std::ostream& operator<<(std::ostream& os, InsertResult r);  // "Ok", "TooFull"

class IntervalMap {
 public:
  // Every node key the store can name.
  static constexpr uint32_t kMaxNodes = std::numeric_limits<uint32_t>::max();

  // Priorities seeded from the process's random source.
  IntervalMap();
  // A fixed seed (the treap's shape depends on it, its answers do not). `max_nodes` lowers the
  // node limit, so that running out of node keys can be exercised without 2^32 nodes.
  explicit IntervalMap(uint64_t seed, uint32_t max_nodes = kMaxNodes);

  IntervalMap(IntervalMap&&) noexcept = default;
  IntervalMap& operator=(IntervalMap&&) noexcept = default;
  IntervalMap(const IntervalMap&) = delete;
  IntervalMap& operator=(const IntervalMap&) = delete;

  // Registers `subscriber` with every interval of `intervals` (any range of `Interval`s: taken
  // over when passed as an rvalue, copied otherwise). An empty range registers it with no
  // intervals.
  template <class Range>
  [[nodiscard]] InsertResult insert(Subscriber subscriber, Range&& intervals) {
    register_subscriber(subscriber);
    for (auto&& interval : intervals) {
      uint32_t priority = next_priority();
      Interval owned = [&] {
        if constexpr (std::is_lvalue_reference_v<Range>) {
          return Interval(interval);
        } else {
          return Interval(std::move(interval));
        }
      }();
      if (insert_interval(subscriber, std::move(owned), priority) == InsertResult::TooFull) {
        remove(subscriber);
        return InsertResult::TooFull;
      }
    }
    return InsertResult::Ok;
  }
  [[nodiscard]] InsertResult insert(Subscriber subscriber,
                                    std::initializer_list<Interval> intervals) {
    return insert(subscriber, std::vector<Interval>(intervals));
  }

  // Adds one interval for a registered subscriber with the given priority (drawn at random,
  // e.g. from `next_priority`: the tree's balance rests on it). On `TooFull` the interval is
  // dropped and nothing changes.
  [[nodiscard]] InsertResult insert_interval(Subscriber subscriber, Interval interval,
                                             uint32_t priority);

  // Removes the subscriber and all its intervals.
  void remove(Subscriber subscriber);

  // Calls `callback(subscriber)` for every stored interval that contains `key`.
  template <class F>
  void query(KeyBytes key, F&& callback) const {
    query_subtree(key, key_prefix(key), root_, callback, kNone);
  }
  // The subscribers `query` reports, in its order.
  std::vector<Subscriber> query(KeyBytes key) const {
    std::vector<Subscriber> out;
    query(key, [&](Subscriber s) { out.push_back(s); });
    return out;
  }

  // The next priority of the map's generator (what `insert` draws for each interval).
  uint32_t next_priority() noexcept;

  bool is_empty() const noexcept { return root_ == kNone && subscribers_.empty(); }
  size_t subscriber_count() const noexcept { return subscribers_.size(); }
  bool contains_subscriber(Subscriber s) const noexcept { return subscribers_.contains(s); }
  size_t node_count() const noexcept { return live_nodes_; }
  // Slots in the store (live and free): the largest node key handed out so far.
  size_t slot_count() const noexcept { return nodes_.size(); }

  // A description of the first broken structural invariant (treap order, priorities, parent
  // links, `max_end` annotations, subscriber lists), or none. A walk of the whole map.
  std::optional<std::string> invariant_violation() const;

 private:
  // Node keys are slot index + 1, so that 0 can stand for "no node" in every link.
  static constexpr uint32_t kNone = 0;

  // The first eight bytes of a key, big-endian, zero-padded. Where two keys' prefixes differ the
  // keys order as the prefixes do (a zero pad sorts like the end of a shorter key), so most
  // comparisons of a query settle inside the node without touching the keys' heap bytes.
  static uint64_t key_prefix(KeyBytes key) noexcept {
    uint64_t p = 0;
    size_t n = key.size() < 8 ? key.size() : 8;
    for (size_t i = 0; i < n; ++i) p |= uint64_t{key[i]} << (56 - 8 * i);
    return p;
  }

  // A node is split in two parallel slab entries: what a query reads (48 bytes, so that a
  // visit touches one or two cache lines and the tree's hot part stays small) and the rest.
  // Prefixes of the node's start and end, and of its `max_end` node's end (copied whenever
  // `max_end` changes), settle most comparisons without touching key bytes.
  static constexpr uint8_t kLive = 1;
  static constexpr uint8_t kEndUnbounded = 2;
  static constexpr uint8_t kMaxEndUnbounded = 4;
  struct Node {
    uint64_t start_prefix = 0;
    uint64_t end_prefix = 0;
    uint64_t max_end_prefix = 0;
    Subscriber subscriber = 0;
    uint32_t left = kNone;
    uint32_t right = kNone;
    uint32_t max_end = kNone;
    uint8_t flags = 0;
  };
  struct NodeRest {
    Interval interval = Interval::empty();
    uint32_t parent = kNone;
    uint32_t priority = 0;
    // The subscriber's next node; for a free slot, the next free slot.
    uint32_t next = kNone;
  };

  void check_live(uint32_t key) const noexcept {
    QUORVA_CHECK(key != kNone && key <= nodes_.size() && (nodes_[key - 1].flags & kLive),
                 "interval map: node key names a free slot");
  }
  Node& node(uint32_t key) noexcept {
    check_live(key);
    return nodes_[key - 1];
  }
  const Node& node(uint32_t key) const noexcept {
    check_live(key);
    return nodes_[key - 1];
  }
  NodeRest& rest(uint32_t key) noexcept {
    check_live(key);
    return rest_[key - 1];
  }
  const NodeRest& rest(uint32_t key) const noexcept {
    check_live(key);
    return rest_[key - 1];
  }
  const common::interval::End& end_of(uint32_t key) const noexcept {
    return rest(key).interval.end;
  }
  // Whether the end of node `a` is strictly greater than that of node `b`.
  bool end_greater(uint32_t a, uint32_t b) const noexcept { return end_of(a) > end_of(b); }

  void set_max_end(uint32_t n, uint32_t c) noexcept {
    const Node& y = node(c);
    Node& x = node(n);
    x.max_end = c;
    x.max_end_prefix = y.end_prefix;
    x.flags = static_cast<uint8_t>((x.flags & ~kMaxEndUnbounded) |
                                   ((y.flags & kEndUnbounded) ? kMaxEndUnbounded : 0));
  }
  // Whether `key` lies below the end of `v`'s own interval, or of its `max_end` node's.
  bool own_end_above(uint32_t v, const Node& n, KeyBytes key, uint64_t prefix) const noexcept {
    if (n.flags & kEndUnbounded) return true;
    if (prefix != n.end_prefix) return prefix < n.end_prefix;
    return end_of(v).is_above(key);
  }
  bool max_end_above(const Node& n, KeyBytes key, uint64_t prefix) const noexcept {
    if (n.flags & kMaxEndUnbounded) return true;
    if (prefix != n.max_end_prefix) return prefix < n.max_end_prefix;
    return end_of(n.max_end).is_above(key);
  }
  bool start_at_or_below(uint32_t v, const Node& n, KeyBytes key, uint64_t prefix) const noexcept {
    if (prefix != n.start_prefix) return n.start_prefix < prefix;
    return common::interval::compare_keys(rest(v).interval.start.bytes(), key) <= 0;
  }

  void register_subscriber(Subscriber subscriber);
  void recalculate_annotation(uint32_t n) noexcept;
  // The node that takes `v`'s place (`parent` points to it, or it becomes the root).
  void replace_child(uint32_t parent, uint32_t old_child, uint32_t new_child);
  uint32_t merge(uint32_t a, uint32_t b);
  // Recomputes `max_end` from `from` up through its ancestors to `dest`.
  void recalculate_up_to(uint32_t from, uint32_t dest);

  template <class F>
  void query_subtree(KeyBytes key, uint64_t prefix, uint32_t v, F& callback,
                     uint32_t parent_max) const {
    while (v != kNone) {
      const Node& n = node(v);
      // Both children are usually visited (the left one at least to be pruned): fetch them
      // together rather than one miss after the other.
      if (n.left != kNone) __builtin_prefetch(&nodes_[n.left - 1]);
      if (n.right != kNone) __builtin_prefetch(&nodes_[n.right - 1]);
      uint32_t c = n.max_end;
      // Nothing below ends after the key (when c is the caller's, the caller compared already).
      if (c != parent_max && !max_end_above(n, key, prefix)) return;
      if (start_at_or_below(v, n, key, prefix)) {
        query_subtree(key, prefix, n.left, callback, c);
        if (v == c || own_end_above(v, n, key, prefix)) callback(n.subscriber);
        v = n.right;
      } else {
        v = n.left;
      }
      parent_max = c;
    }
  }

  std::vector<Node> nodes_;
  std::vector<NodeRest> rest_;
  uint32_t free_head_ = kNone;
  size_t live_nodes_ = 0;
  uint32_t max_nodes_ = kMaxNodes;
  uint32_t root_ = kNone;
  absl::flat_hash_map<Subscriber, uint32_t> subscribers_;
  uint64_t rng_state_ = 0;
};

}  // namespace quorva::interval_map
