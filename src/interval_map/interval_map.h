#pragma once
// The key intervals of many subscribers (subscriptions, index cache entries), answering one
// question fast: which subscribers hold an interval that contains a given key.
//
// Each stored interval is a node in a slab, named by a 32-bit key (slot index + 1; 0 means
// "none"); freed slots are reused, most recently freed first, and each subscriber's nodes form a
// singly linked list. The nodes are ordered by (interval start, node key) in a B+-tree of wide
// nodes: leaves hold the entries in order, and an inner node holds for every child the smallest
// entry of its subtree and the greatest end in it (an unbounded end greatest). A query walks the
// children whose smallest start is at or below the key and whose greatest end is above it, so it
// skips every subtree whose intervals all start after the key or all end at or before it. Wide
// nodes keep a big map's tree a few levels deep, and a lookup reads a few cache lines per level
// instead of one per binary-tree level.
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
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // A fixed seed for the priority generator. `max_nodes` lowers the node limit, so that running
  // out of node keys can be exercised without 2^32 nodes.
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

  // Adds one interval for a registered subscriber. The priority (e.g. from `next_priority`) is
  // accepted for callers that draw one per interval; the tree balances itself without it. On
  // `TooFull` the interval is dropped and nothing changes.
  [[nodiscard]] InsertResult insert_interval(Subscriber subscriber, Interval interval,
                                             uint32_t priority);

  // Removes the subscriber and all its intervals.
  void remove(Subscriber subscriber);

  // Calls `callback(subscriber)` for every stored interval that contains `key`.
  template <class F>
  void query(KeyBytes key, F&& callback) const {
    if (root_ == kNoTreeNode) return;
    query_node(height_, root_, key, window(key), callback);
  }
  // The subscribers `query` reports, in its order.
  std::vector<Subscriber> query(KeyBytes key) const {
    std::vector<Subscriber> out;
    query(key, [&](Subscriber s) { out.push_back(s); });
    return out;
  }

  // The next priority of the map's generator (what `insert` draws for each interval).
  uint32_t next_priority() noexcept;

  bool is_empty() const noexcept { return root_ == kNoTreeNode && subscribers_.empty(); }
  size_t subscriber_count() const noexcept { return subscribers_.size(); }
  bool contains_subscriber(Subscriber s) const noexcept { return subscribers_.contains(s); }
  size_t node_count() const noexcept { return live_nodes_; }
  // Slots in the store (live and free): the largest node key handed out so far.
  size_t slot_count() const noexcept { return slots_.size(); }

  // A description of the first broken structural invariant (entry order, node fill, the
  // smallest-start and greatest-end summaries and the windows cached from them, subscriber
  // lists), or none. A walk of the whole map.
  std::optional<std::string> invariant_violation() const;

  // Entries a leaf holds at most (as many as fill its windows' four cache lines), and children
  // of an inner node. Inner nodes are the wider: a query reads them sixteen children at a time,
  // and a wide top keeps a map of half a million intervals two inner levels deep.
  static constexpr uint32_t kLeafCapacity = 62;
  static constexpr uint32_t kInnerCapacity = 128;
  static_assert(kInnerCapacity % 16 == 0, "inner nodes are read in blocks of sixteen children");

 private:
  // Node keys are slot index + 1, so that 0 can stand for "no node" in every link.
  static constexpr uint32_t kNone = 0;
  // Tree nodes are indices into their pool; the root of an empty map is none.
  static constexpr uint32_t kNoTreeNode = ~uint32_t{0};
  // The cached window of an unbounded end: at or above every key's window, and a tie is settled
  // by the end itself.
  static constexpr uint32_t kUnboundedWindow = ~uint32_t{0};
  // How many leading bytes shared by every stored key the windows may skip.
  static constexpr size_t kMaxSkip = 16;

  // A key's window: the four bytes after the leading bytes that every stored key shares
  // (`common_`), big-endian, zero-padded; 0 for a key below all keys with those leading bytes
  // and the all-ones window for one above them. Windows never order two keys against their
  // byte order, so where two windows differ the keys order as the windows do, and most
  // comparisons of a query settle inside the tree node without touching the keys' heap bytes.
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

  // One stored interval. A free slot is not live and `next` chains it to the next free slot.
  struct Slot {
    Interval interval = Interval::empty();
    Subscriber subscriber = 0;
    // The subscriber's next node; for a free slot, the next free slot.
    uint32_t next = kNone;
    bool live = false;
  };

  // Tree nodes keep their entries column by column, so that a query reads only the windows of
  // the entries it passes (and the subscribers of those it reports). `columns(a, b, f)` calls
  // `f` with each pair of matching columns, which lets one routine move entries of either kind.
  //
  // A leaf is split in two. What a query reads of every leaf it enters is `Leaf`: the count and
  // each entry's start and end windows quantized to 16 bits against the leaf's own scale, four
  // cache lines in all, then the subscribers of the entries it reports, right behind them. The
  // full windows and node keys sit in `LeafEntries` (same index, another pool), read by a query
  // only for the rare entries whose quantized windows tie with the key's. So a big map's leaves
  // take about half the cache they did with full windows beside the subscribers.
  struct alignas(64) Leaf {
    static constexpr uint32_t kCapacity = kLeafCapacity;
    // A window w is stored as (w - base) >> shift, 0 below base and capped at kTopQuantum.
    uint32_t base = 0;
    uint16_t count = 0;
    uint16_t shift = 0;
    uint16_t start_q[kCapacity];
    uint16_t end_q[kCapacity];
    Subscriber subscriber[kCapacity];
  };
  static_assert(offsetof(Leaf, subscriber) == 256, "a leaf's windows are four cache lines");
  struct alignas(64) LeafEntries {
    uint32_t start_window[kLeafCapacity];
    uint32_t end_window[kLeafCapacity];
    uint32_t node[kLeafCapacity];
  };

  // The leaf's starts span at most this many quanta, which leaves room above them for the keys
  // and ends near the leaf before the cap.
  static constexpr uint32_t kStartSpan = 0x3FFF;
  static constexpr uint32_t kTopQuantum = 0xFFFF;
  // Never orders two windows against their order: where the quanta of two windows differ, the
  // windows order as the quanta do (ties are settled by the windows themselves).
  static uint16_t quantize(const Leaf& l, uint32_t w) noexcept {
    if (w < l.base) return 0;
    uint32_t q = (w - l.base) >> l.shift;
    return static_cast<uint16_t>(q < kTopQuantum ? q : kTopQuantum);
  }
  // Per child: the smallest entry of its subtree (window and node key of its start), the node
  // of greatest end in it (window and node key), and how many entries the child holds.
  struct alignas(64) Inner {
    static constexpr uint32_t kCapacity = kInnerCapacity;
    uint32_t min_window[kCapacity];
    uint32_t max_window[kCapacity];
    uint32_t child[kCapacity];
    uint32_t count = 0;
    uint32_t min_node[kCapacity];
    uint32_t max_node[kCapacity];
    uint32_t child_count[kCapacity];
    template <class F>
    static void columns(Inner& a, Inner& b, F&& f) {
      f(a.min_window, b.min_window);
      f(a.max_window, b.max_window);
      f(a.child, b.child);
      f(a.min_node, b.min_node);
      f(a.max_node, b.max_node);
      f(a.child_count, b.child_count);
    }
  };
  // A node below the root holds at least this many entries; fewer, it merges with a sibling or
  // takes entries from it.
  static constexpr uint32_t kLeafMin = kLeafCapacity / 4;
  static constexpr uint32_t kInnerMin = kInnerCapacity / 4;

  // What a parent keeps about a child.
  struct Summary {
    uint32_t min_window, min_node, max_window, max_node, count;
  };
  // The entry being inserted or removed: its start's window and bytes, and its node key (which
  // makes the order of entries total).
  struct Target {
    uint32_t window;
    KeyBytes start;
    uint32_t node;
  };

  void check_live(uint32_t key) const noexcept {
    QUORVA_CHECK(key != kNone && key <= slots_.size() && slots_[key - 1].live,
                 "interval map: node key names a free slot");
  }
  const Slot& slot(uint32_t key) const noexcept {
    check_live(key);
    return slots_[key - 1];
  }
  Slot& slot(uint32_t key) noexcept {
    check_live(key);
    return slots_[key - 1];
  }
  const common::interval::End& end_of(uint32_t key) const noexcept {
    return slots_[key - 1].interval.end;
  }
  KeyBytes start_of(uint32_t key) const noexcept { return slots_[key - 1].interval.start.bytes(); }

  // Whether `key` (whose window is `w`) lies below the end of node `owner`, whose cached window
  // is `end_w` (the end itself is read only when the windows tie).
  bool end_above(uint32_t end_w, uint32_t owner, KeyBytes key, uint32_t w) const noexcept {
    if (w != end_w) return w < end_w;
    return end_of(owner).is_above(key);
  }
  bool start_at_or_below(uint32_t start_w, uint32_t owner, KeyBytes key,
                         uint32_t w) const noexcept {
    if (w != start_w) return start_w < w;
    return common::interval::compare_keys(start_of(owner), key) <= 0;
  }
  // Whether the entry (start window, node) orders after the target.
  bool entry_after(uint32_t start_w, uint32_t node, const Target& t) const noexcept;
  // Whether the end of node `a` (window `aw`) is strictly greater than that of `b`.
  bool end_greater(uint32_t aw, uint32_t a, uint32_t bw, uint32_t b) const noexcept {
    if (aw != bw) return aw > bw;
    return end_of(a) > end_of(b);
  }

  Summary summary_of(uint32_t level, uint32_t id) const noexcept;
  static void set_summary(Inner& parent, uint32_t i, const Summary& s) noexcept;
  uint32_t count_of(uint32_t level, uint32_t id) const noexcept {
    return level == 0 ? leaves_[id].count : inners_[id].count;
  }
  static uint32_t capacity_of(uint32_t level) noexcept {
    return level == 0 ? Leaf::kCapacity : Inner::kCapacity;
  }
  // The child of `n` whose subtree the target belongs to: the last whose smallest entry is at
  // or before it, else the first.
  uint32_t child_for(const Inner& n, const Target& t) const noexcept;

  uint32_t allocate_leaf();
  uint32_t allocate_inner();
  void free_leaf(uint32_t id) noexcept;
  void free_inner(uint32_t id) noexcept;

  // Inserts the target's entry below `id` (at `level`; leaves are level 0). Returns the new
  // right sibling of `id` when `id` split, else `kNoTreeNode`.
  uint32_t insert_below(uint32_t level, uint32_t id, const Target& t, Subscriber s, uint32_t end_w);
  // Child `i` of inner node `parent` is full: pass part of its entries to a neighbour with
  // room, if there is one (nodes then split less often and stay fuller). Returns whether it did.
  bool share_with_neighbour(uint32_t parent, uint32_t child_level, uint32_t i);
  // Removes the target's entry from below `id`.
  void erase_below(uint32_t level, uint32_t id, const Target& t);
  // Child `i` of inner node `parent` has fallen below its minimum: merge it with a sibling, or
  // even the two out.
  void rebalance(uint32_t parent, uint32_t child_level, uint32_t i);
  void rebalance_pair(uint32_t parent, uint32_t child_level, uint32_t a, uint32_t b);

  // Moves `n` entries of node `src` from `from` into node `dst` at `at` (two distinct nodes of
  // one level), opens a gap for one entry, or closes one.
  void move_entries(uint32_t level, uint32_t src, uint32_t from, uint32_t dst, uint32_t at,
                    uint32_t n) noexcept;
  void open_gap(uint32_t level, uint32_t id, uint32_t at) noexcept;
  void erase_at(uint32_t level, uint32_t id, uint32_t at) noexcept;
  // Calls `f` with each pair of matching columns of leaves `a` and `b` (quantized and full).
  template <class F>
  void leaf_columns(uint32_t a, uint32_t b, F&& f) noexcept {
    f(leaves_[a].start_q, leaves_[b].start_q);
    f(leaves_[a].end_q, leaves_[b].end_q);
    f(leaf_entries_[a].start_window, leaf_entries_[b].start_window);
    f(leaf_entries_[a].end_window, leaf_entries_[b].end_window);
    f(leaf_entries_[a].node, leaf_entries_[b].node);
    f(leaves_[a].subscriber, leaves_[b].subscriber);
  }
  // Fits leaf `id`'s scale to its starts and quantizes every entry's windows again.
  void requantize(uint32_t id) noexcept;

  // Narrows the shared leading bytes to those `key` has too; when they shrink, every cached
  // window is recomputed (at most `kMaxSkip` times between two moments the map is empty).
  void share_leading_bytes(KeyBytes key) noexcept;
  void recompute_windows(uint32_t level, uint32_t id) noexcept;
  void register_subscriber(Subscriber subscriber);

  // A query reads a leaf's count and quantized windows; in a big map they are cache misses,
  // which the scan would otherwise meet one after another, each behind a branch, so they are
  // requested all at once. The subscribers it then reads are a few entries of their column,
  // requested with a guess of where they are (`prefetch_leaf`): fetching whole columns costs
  // more memory bandwidth than it saves when other work shares the memory. An inner node is read sixteen children at a time, and only
  // as far as the children start at or below the key; each step requests the next sixteen.
  static void prefetch_lines(const void* at, size_t bytes) noexcept {
    const char* p = static_cast<const char*>(at);
    for (size_t i = 0; i < bytes; i += 64) __builtin_prefetch(p + i);
  }

  // Sixteen windows of a column (from a 64-byte boundary) against a key's window: bit i of `gt`
  // is set where window i lies above it, of `eq` where the two are equal.
  struct WindowMasks {
    uint32_t gt, eq;
  };
  static WindowMasks compare_windows(const uint32_t* column, uint32_t w) noexcept {
#if defined(__SSE2__)
    // SSE2 compares signed lanes: flipping the sign bit of both sides orders them unsigned.
    const __m128i bias = _mm_set1_epi32(std::numeric_limits<int32_t>::min());
    const __m128i key = _mm_xor_si128(_mm_set1_epi32(static_cast<int32_t>(w)), bias);
    const auto* at = reinterpret_cast<const __m128i*>(column);
    __m128i v0 = _mm_xor_si128(_mm_load_si128(at), bias);
    __m128i v1 = _mm_xor_si128(_mm_load_si128(at + 1), bias);
    __m128i v2 = _mm_xor_si128(_mm_load_si128(at + 2), bias);
    __m128i v3 = _mm_xor_si128(_mm_load_si128(at + 3), bias);
    // Lanes are all ones or all zeros, which the saturating packs keep.
    __m128i gt =
        _mm_packs_epi16(_mm_packs_epi32(_mm_cmpgt_epi32(v0, key), _mm_cmpgt_epi32(v1, key)),
                        _mm_packs_epi32(_mm_cmpgt_epi32(v2, key), _mm_cmpgt_epi32(v3, key)));
    __m128i eq =
        _mm_packs_epi16(_mm_packs_epi32(_mm_cmpeq_epi32(v0, key), _mm_cmpeq_epi32(v1, key)),
                        _mm_packs_epi32(_mm_cmpeq_epi32(v2, key), _mm_cmpeq_epi32(v3, key)));
    return {static_cast<uint32_t>(_mm_movemask_epi8(gt)),
            static_cast<uint32_t>(_mm_movemask_epi8(eq))};
#else
    WindowMasks m{0, 0};
    for (uint32_t i = 0; i < 16; ++i) {
      m.gt |= uint32_t{column[i] > w} << i;
      m.eq |= uint32_t{column[i] == w} << i;
    }
    return m;
#endif
  }
  // Of the sixteen entries from `base` of a node holding `count`, the live ones (bit i for entry
  // base + i) whose start is at or below the key, and of those the ones whose end is above it.
  // Windows settle nearly every entry; a tie reads the interval itself.
  struct Hits {
    uint32_t started, containing;
  };
  Hits block_hits(const uint32_t* start_windows, const uint32_t* start_nodes,
                  const uint32_t* end_windows, const uint32_t* end_nodes, uint32_t base,
                  uint32_t count, KeyBytes key, uint32_t w) const noexcept {
    uint32_t live = count - base >= 16 ? 0xFFFFu : (1u << (count - base)) - 1;
    WindowMasks s = compare_windows(start_windows + base, w);
    uint32_t started = ~s.gt & live;
    for (uint32_t tie = s.eq & started; tie != 0; tie &= tie - 1) {
      uint32_t i = static_cast<uint32_t>(__builtin_ctz(tie));
      if (common::interval::compare_keys(start_of(start_nodes[base + i]), key) > 0) {
        started &= ~(1u << i);
      }
    }
    WindowMasks e = compare_windows(end_windows + base, w);
    uint32_t containing = e.gt & started;
    for (uint32_t tie = e.eq & started; tie != 0; tie &= tie - 1) {
      uint32_t i = static_cast<uint32_t>(__builtin_ctz(tie));
      if (end_of(end_nodes[base + i]).is_above(key)) containing |= 1u << i;
    }
    return {started, containing};
  }

  // Requests the query part of leaf child `c` of `n`, and the subscribers a query for window
  // `w` most likely reports from it: those just before the key's place among the leaf's starts,
  // guessed from where `w` falls between this child's smallest start and the next child's. The
  // subscribers would otherwise be a second miss, waiting on the first. The guess is taken
  // wide, since starts are seldom spread evenly.
  static constexpr uint32_t kGuessBefore = 12, kGuessAfter = 4;
  void prefetch_leaf(const Inner& n, uint32_t c, uint32_t w) const noexcept {
    uint32_t leaf = n.child[c];
    prefetch_lines(&leaves_[leaf], offsetof(Leaf, subscriber));
    uint32_t size = n.child_count[c];
    if (size == 0) return;
    uint32_t lo = n.min_window[c];
    uint32_t pos = size;
    if (w <= lo) {
      pos = 0;
    } else if (c + 1 < n.count && w < n.min_window[c + 1]) {
      pos = static_cast<uint32_t>(uint64_t{size} * (w - lo) / (n.min_window[c + 1] - lo));
    }
    const Subscriber* column = leaves_[leaf].subscriber;
    uint32_t first = pos > kGuessBefore ? pos - kGuessBefore : 0;
    uint32_t last = pos + kGuessAfter < size ? pos + kGuessAfter : size - 1;
    for (uint32_t i = first & ~7u; i <= last; i += 8) __builtin_prefetch(column + i);
  }

  // Reports the matches below `id`, in entry order.
  template <class F>
  void query_node(uint32_t level, uint32_t id, KeyBytes key, uint32_t w, F& callback) const {
    while (level > 0) {
      const Inner& n = inners_[id];
      __builtin_prefetch(&n.count);
      __builtin_prefetch(n.min_window);
      __builtin_prefetch(n.max_window);
      // The children to enter: those starting at or below the key (a prefix of the children)
      // whose greatest end is above it, sixteen compared at once. Usually one; the last one
      // found is entered without recursion.
      uint32_t found = kNoTreeNode;
      uint32_t count = n.count;
      for (uint32_t base = 0; base < count; base += 16) {
        __builtin_prefetch(n.min_window + base + 16);
        __builtin_prefetch(n.max_window + base + 16);
        Hits h =
            block_hits(n.min_window, n.min_node, n.max_window, n.max_node, base, count, key, w);
        for (uint32_t m = h.containing; m != 0; m &= m - 1) {
          if (found != kNoTreeNode) query_node(level - 1, found, key, w, callback);
          uint32_t c = base + static_cast<uint32_t>(__builtin_ctz(m));
          found = n.child[c];
          if (level == 1) prefetch_leaf(n, c, w);
        }
        if (h.started != 0xFFFFu) break;
      }
      if (found == kNoTreeNode) return;
      id = found;
      --level;
    }
    const Leaf& l = leaves_[id];
    prefetch_lines(&l, offsetof(Leaf, subscriber));
    const LeafEntries& e = leaf_entries_[id];
    const Subscriber* subscriber = l.subscriber;
    uint32_t count = l.count;
    uint16_t q = quantize(l, w);
    for (uint32_t i = 0; i < count; ++i) {
      uint16_t s = l.start_q[i];
      if (s > q || (s == q && !start_at_or_below(e.start_window[i], e.node[i], key, w))) break;
      uint16_t end = l.end_q[i];
      if (end > q || (end == q && end_above(e.end_window[i], e.node[i], key, w))) {
        callback(subscriber[i]);
      }
    }
  }

  std::vector<Slot> slots_;
  uint32_t free_head_ = kNone;
  size_t live_nodes_ = 0;
  uint32_t max_nodes_ = kMaxNodes;
  std::vector<Leaf, HugePageAllocator<Leaf>> leaves_;
  std::vector<LeafEntries, HugePageAllocator<LeafEntries>> leaf_entries_;
  std::vector<Inner, HugePageAllocator<Inner>> inners_;
  std::vector<uint32_t> free_leaves_;
  std::vector<uint32_t> free_inners_;
  uint32_t root_ = kNoTreeNode;
  // The root's level: 0 while the root is a leaf.
  uint32_t height_ = 0;
  absl::flat_hash_map<Subscriber, uint32_t> subscribers_;
  uint64_t rng_state_ = 0;
  // The leading bytes every stored key (start, bounded end) shares, as far as windows skip them.
  std::array<uint8_t, kMaxSkip> common_{};
  size_t skip_ = 0;
};

}  // namespace quorva::interval_map
