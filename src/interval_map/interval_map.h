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
#include <array>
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
#include "interval_map/huge_page_allocator.h"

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
    if (root_ == kNone) return;
    uint32_t w = window(key);
    uint32_t top = rest(root_).max_end;
    if (!end_above(nodes_[top - 1].end_window, top, key, w)) return;
    query_subtree(key, w, root_, callback);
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
  // links, `max_end` annotations and the windows cached from them, subscriber lists), or none.
  // A walk of the whole map.
  std::optional<std::string> invariant_violation() const;

 private:
  // Node keys are slot index + 1, so that 0 can stand for "no node" in every link.
  static constexpr uint32_t kNone = 0;
  // The cached window of an unbounded end: at or above every key's window, and a tie is settled
  // by the end itself.
  static constexpr uint32_t kUnboundedWindow = ~uint32_t{0};
  // How many leading bytes shared by every stored key the windows may skip.
  static constexpr size_t kMaxSkip = 16;

  // A key's window: the four bytes after the leading bytes that every stored key shares
  // (`common_`), big-endian, zero-padded; 0 for a key below all keys with those leading bytes
  // and the all-ones window for one above them. Windows never order two keys against their
  // byte order, so where two windows differ the keys order as the windows do, and most
  // comparisons of a query settle inside the node without touching the keys' heap bytes.
  // Skipping the shared bytes keeps the four bytes where keys differ (typed index keys share
  // their leading tag bytes).
  uint32_t window(KeyBytes key) const noexcept {
    size_t n = key.size() < skip_ ? key.size() : skip_;
    for (size_t i = 0; i < n; ++i) {
      if (key[i] != common_[i]) return key[i] < common_[i] ? 0 : kUnboundedWindow;
    }
    if (key.size() < skip_) return 0;  // a proper prefix of the shared bytes
    uint32_t w = 0;
    size_t m = key.size() - skip_ < 4 ? key.size() - skip_ : 4;
    for (size_t i = 0; i < m; ++i) w |= uint32_t{key[skip_ + i]} << (24 - 8 * i);
    return w;
  }
  uint32_t end_window(const common::interval::End& end) const noexcept {
    return end.is_unbounded() ? kUnboundedWindow : window(*end.bytes());
  }

  // A node is split in two parallel slab entries: what a query reads (32 bytes, so a visit
  // touches one cache line and the hot part of a big map stays small) and the rest. Besides
  // the windows of its own start and end, a node holds the window of the greatest end in each
  // child's subtree, so a query decides whether a child's subtree can hold the key without
  // fetching the child, and only goes down into subtrees that hold an end above the key. A
  // free slot links left to itself, which no live node does.
  struct Node {
    uint32_t start_window = 0;
    uint32_t end_window = 0;
    uint32_t left_max_window = 0;
    uint32_t right_max_window = 0;
    uint32_t left = kNone;
    uint32_t right = kNone;
    Subscriber subscriber = 0;
  };
  static_assert(sizeof(Node) == 32, "two nodes to a cache line");
  struct NodeRest {
    Interval interval = Interval::empty();
    uint32_t parent = kNone;
    uint32_t priority = 0;
    // The subscriber's next node; for a free slot, the next free slot.
    uint32_t next = kNone;
    // The node of greatest end in this node's subtree.
    uint32_t max_end = kNone;
  };

  void check_live(uint32_t key) const noexcept {
    QUORVA_CHECK(key != kNone && key <= nodes_.size() && nodes_[key - 1].left != key,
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
  // The cached window of the greatest end in `v`'s subtree.
  uint32_t subtree_max_window(uint32_t v) const noexcept {
    return nodes_[rest(v).max_end - 1].end_window;
  }

  // Every change of a child link or of a `max_end` goes through these, so that the parent's
  // copy of its children's greatest-end windows never goes stale.
  void set_left(uint32_t x, uint32_t child) noexcept {
    Node& n = node(x);
    n.left = child;
    n.left_max_window = child == kNone ? 0 : subtree_max_window(child);
  }
  void set_right(uint32_t x, uint32_t child) noexcept {
    Node& n = node(x);
    n.right = child;
    n.right_max_window = child == kNone ? 0 : subtree_max_window(child);
  }
  void set_max_end(uint32_t n, uint32_t c) noexcept;

  // Whether `key` (whose window is `w`) lies below an end whose cached window is `end_w` and
  // which is the end of node `owner` (read only when the windows tie).
  bool end_above(uint32_t end_w, uint32_t owner, KeyBytes key, uint32_t w) const noexcept {
    if (w != end_w) return w < end_w;
    return end_of(owner).is_above(key);
  }
  bool left_max_above(const Node& n, KeyBytes key, uint32_t w) const noexcept {
    if (w != n.left_max_window) return w < n.left_max_window;
    return end_of(rest(n.left).max_end).is_above(key);
  }
  bool right_max_above(const Node& n, KeyBytes key, uint32_t w) const noexcept {
    if (w != n.right_max_window) return w < n.right_max_window;
    return end_of(rest(n.right).max_end).is_above(key);
  }
  bool start_at_or_below(uint32_t v, const Node& n, KeyBytes key, uint32_t w) const noexcept {
    if (w != n.start_window) return n.start_window < w;
    return common::interval::compare_keys(rest(v).interval.start.bytes(), key) <= 0;
  }

  // Narrows the shared leading bytes to those `key` has too; when they shrink, every cached
  // window is recomputed (at most `kMaxSkip` times between two moments the map is empty).
  void share_leading_bytes(KeyBytes key) noexcept;
  void recompute_windows() noexcept;
  void register_subscriber(Subscriber subscriber);
  void recalculate_annotation(uint32_t n) noexcept;
  // The node that takes `v`'s place (`parent` points to it, or it becomes the root).
  void replace_child(uint32_t parent, uint32_t old_child, uint32_t new_child);
  uint32_t merge(uint32_t a, uint32_t b);
  // Recomputes `max_end` from `from` up through its ancestors to `dest`.
  void recalculate_up_to(uint32_t from, uint32_t dest);

  // Reports the matches in `v`'s subtree, which the caller has found to hold an end above the
  // key. Visits in order: left subtree, `v`, right subtree.
  template <class F>
  void query_subtree(KeyBytes key, uint32_t w, uint32_t v, F& callback) const {
    while (v != kNone) {
      const Node& n = node(v);
      if (start_at_or_below(v, n, key, w)) {
        // Every start on the left is at or below the key too: the left subtree holds a match
        // exactly when its greatest end is above the key.
        bool left = n.left != kNone && left_max_above(n, key, w);
        bool right = n.right != kNone && right_max_above(n, key, w);
        // Fetch the right child while the left subtree is walked.
        if (right) __builtin_prefetch(&nodes_[n.right - 1]);
        if (left) query_subtree(key, w, n.left, callback);
        if (end_above(n.end_window, v, key, w)) callback(n.subscriber);
        v = right ? n.right : kNone;
      } else {
        // Everything on the right starts after the key.
        v = n.left != kNone && left_max_above(n, key, w) ? n.left : kNone;
      }
    }
  }

  std::vector<Node, HugePageAllocator<Node>> nodes_;
  std::vector<NodeRest> rest_;
  uint32_t free_head_ = kNone;
  size_t live_nodes_ = 0;
  uint32_t max_nodes_ = kMaxNodes;
  uint32_t root_ = kNone;
  absl::flat_hash_map<Subscriber, uint32_t> subscribers_;
  uint64_t rng_state_ = 0;
  // The leading bytes every stored key (start, bounded end) shares, as far as windows skip them.
  std::array<uint8_t, kMaxSkip> common_{};
  size_t skip_ = 0;
};

}  // namespace quorva::interval_map
