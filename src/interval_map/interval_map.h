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
#include <span>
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
    uint32_t w = window(key);
    prefetch_hinted(w);
    query_node(height_, root_, key, w, callback);
  }
  // The subscribers `query` reports, in its order.
  std::vector<Subscriber> query(KeyBytes key) const {
    std::vector<Subscriber> out;
    query(key, [&](Subscriber s) { out.push_back(s); });
    return out;
  }

  // Calls `callback(i, subscriber)` for every stored interval that contains `keys[i]`: the very
  // calls, in the very order, that `query` on each key in turn would make. The keys are looked
  // up a group at a time (`kBatchGroup`), the group walking down the tree together one level
  // after another, and every lookup's next node is requested before any of them is read: in a
  // map larger than the caches the lookups' misses then overlap instead of following one
  // another. Each group's reports are made once its walk is done, key after key.
  template <class F>
  void query_batch(std::span<const KeyBytes> keys, F&& callback) const {
    if (root_ == kNoTreeNode) return;
    if (height_ == 0) {
      // A leaf at the root sits in the caches: nothing to overlap.
      for (size_t i = 0; i < keys.size(); ++i) {
        query(keys[i], [&](Subscriber s) { callback(i, s); });
      }
      return;
    }
    for (size_t first = 0; first < keys.size(); first += kBatchGroup) {
      size_t n = keys.size() - first < kBatchGroup ? keys.size() - first : kBatchGroup;
      query_group(keys.data() + first, n, first, callback);
    }
  }
  // Lookups a batched query walks down the tree together.
  static constexpr size_t kBatchGroup = 32;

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

  // Entries a leaf holds at most (eight cache lines of eight), and children of an inner node.
  // Inner nodes are the wider: a query reads them sixteen children at a time, and a wide top
  // keeps a map of half a million intervals two inner levels deep.
  static constexpr uint32_t kLeafCapacity = 64;
  static_assert(kLeafCapacity == 64, "a parent sums up a leaf's eight groups in a byte each");
  static constexpr uint32_t kInnerCapacity = 128;
  static_assert(kInnerCapacity == 128, "an inner node's block summaries fill one read of sixteen");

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

  // Tree nodes keep their entries column by column (a leaf's query lines aside, see below), so
  // that a query reads only the windows of the entries it passes. `columns(a, b, f)` calls
  // `f` with each pair of matching columns, which lets one routine move entries of either kind.
  //
  // A leaf is split in two. What a query reads of a leaf is `Leaf`: its entries eight to a
  // cache line (`LeafGroup`), each with its start and end windows quantized to 16 bits against
  // the leaf's scale and the low half of its subscriber. The leaf's count and scale travel with
  // its parent's reference to it (`ChildRef`; the scale's base is the leaf's smallest start
  // window, which the parent holds anyway), and so does each group's greatest end, coarsened to
  // a byte. A query reads only the groups, up to the key's place among the starts, that may
  // hold an interval still open at the key (usually one or two of the eight), and the
  // subscribers it reports come in the same lines as the windows it compared: it meets no line
  // of the leaf but those, and reporting costs no miss of its own. The full windows,
  // node keys and subscribers, the count and the scale sit in `LeafEntries` (same index,
  // another pool): every change to a leaf is made there and the quantized lines are derived
  // from it. A query reads it only for the rare entries whose quantized windows tie with the
  // key's, for a leaf at the root, and for the subscribers of a leaf where some subscriber does
  // not fit in 32 bits.
  struct alignas(64) LeafGroup {
    uint16_t start_q[8];
    uint16_t end_q[8];
    uint32_t subscriber_low[8];
  };
  static_assert(sizeof(LeafGroup) == 64, "a group of leaf entries is one cache line");
  struct alignas(64) Leaf {
    static constexpr uint32_t kGroups = kLeafCapacity / 8;
    static constexpr uint32_t kCapacity = kLeafCapacity;
    LeafGroup group[kGroups];
  };
  struct alignas(64) LeafEntries {
    uint32_t start_window[kLeafCapacity];
    uint32_t end_window[kLeafCapacity];
    uint32_t node[kLeafCapacity];
    Subscriber subscriber[kLeafCapacity];
    uint16_t count = 0;
    // A window w is quantized as (w - start_window[0]) >> shift.
    uint8_t shift = 0;
    // Some subscriber needs more than 32 bits: a query reads the subscribers here.
    bool wide = false;
  };

  // The leaf's starts span at most this many quanta, which leaves room above them for the keys
  // and ends near the leaf before the cap.
  static constexpr uint32_t kStartSpan = 0x3FFF;
  static constexpr uint32_t kTopQuantum = 0xFFFF;
  // Never orders two windows against their order: where the quanta of two windows differ, the
  // windows order as the quanta do (ties are settled by the windows themselves). 0 below the
  // base, capped at kTopQuantum.
  static uint16_t quantize(uint32_t base, uint32_t shift, uint32_t w) noexcept {
    uint32_t q = (w < base ? 0 : w - base) >> shift;
    return static_cast<uint16_t>(q < kTopQuantum ? q : kTopQuantum);
  }
  static uint16_t quantize(const LeafEntries& e, uint32_t w) noexcept {
    return quantize(e.start_window[0], e.shift, w);
  }
  // What a parent keeps of a child besides its smallest start and greatest end: its count, and
  // for a leaf its scale's shift, the shift that coarsens end quanta to the bytes of
  // `ChildRef::group_end`, and whether its subscribers are wide.
  static uint32_t child_info(uint32_t count, uint32_t shift, uint32_t coarse, bool wide) noexcept {
    return count | shift << 16 | coarse << 21 | uint32_t{wide} << 31;
  }
  static uint32_t info_count(uint32_t info) noexcept { return info & 0xFFFF; }
  static uint32_t info_shift(uint32_t info) noexcept { return info >> 16 & 0x1F; }
  static uint32_t info_coarse(uint32_t info) noexcept { return info >> 21 & 0xF; }
  static bool info_wide(uint32_t info) noexcept { return (info >> 31) != 0; }
  Subscriber leaf_subscriber(uint32_t id, uint32_t i) const noexcept {
    if (leaf_entries_[id].wide) return leaf_entries_[id].subscriber[i];
    return leaves_[id].group[i / 8].subscriber_low[i % 8];
  }
  // What a query reads of a child once it enters it, in one place: the child, its `child_info`,
  // and for a leaf, per group of eight entries, the greatest end quantum of the group shifted
  // right by the info's coarse shift (byte g of `group_end`; 0 past the last group). A group
  // whose byte lies below the key's quantum so shifted ends at or before the key.
  struct alignas(16) ChildRef {
    uint32_t child = 0;
    uint32_t info = 0;
    uint64_t group_end = 0;
  };
  static_assert(sizeof(ChildRef) == 16, "four children's references share a cache line");
  // Per child: the smallest entry of its subtree (window and node key of its start), the node
  // of greatest end in it (window and node key), and its `ChildRef` (only the child and its
  // count for an inner child). Per block of sixteen children, in one line read first: the
  // block's smallest start window and greatest end window (`refresh_blocks`), so that a query
  // compares only the blocks that may hold a child to enter, usually one, instead of every
  // block up to the key's place.
  struct alignas(64) Inner {
    static constexpr uint32_t kCapacity = kInnerCapacity;
    static constexpr uint32_t kBlocks = kCapacity / 16;
    // [b]: the start window of child 16b; [kBlocks + b]: the greatest end window of its block.
    // A block past the last child starts at the all-ones window and ends at 0.
    uint32_t block_window[2 * kBlocks];
    uint32_t min_window[kCapacity];
    uint32_t max_window[kCapacity];
    ChildRef ref[kCapacity];
    uint32_t count = 0;
    uint32_t min_node[kCapacity];
    uint32_t max_node[kCapacity];
    template <class F>
    static void columns(Inner& a, Inner& b, F&& f) {
      f(a.min_window, b.min_window);
      f(a.max_window, b.max_window);
      f(a.ref, b.ref);
      f(a.min_node, b.min_node);
      f(a.max_node, b.max_node);
    }
  };
  // A node below the root holds at least this many entries; fewer, it merges with a sibling or
  // takes entries from it.
  static constexpr uint32_t kLeafMin = kLeafCapacity / 4;
  static constexpr uint32_t kInnerMin = kInnerCapacity / 4;

  // What a parent keeps about a child (all of its reference but the child itself).
  struct Summary {
    uint32_t min_window, min_node, max_window, max_node, info;
    uint64_t group_end;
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
  // Derives the block summaries of `n` (of its block `b`) from its children's windows.
  static void refresh_blocks(Inner& n) noexcept;
  static void refresh_block(Inner& n, uint32_t b) noexcept;
  uint32_t count_of(uint32_t level, uint32_t id) const noexcept {
    return level == 0 ? leaf_entries_[id].count : inners_[id].count;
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
  // Calls `f` with each pair of matching full columns of leaves `a` and `b`.
  template <class F>
  void leaf_columns(uint32_t a, uint32_t b, F&& f) noexcept {
    f(leaf_entries_[a].start_window, leaf_entries_[b].start_window);
    f(leaf_entries_[a].end_window, leaf_entries_[b].end_window);
    f(leaf_entries_[a].node, leaf_entries_[b].node);
    f(leaf_entries_[a].subscriber, leaf_entries_[b].subscriber);
  }
  // Fits leaf `id`'s scale to its starts and derives every entry's quantized line again.
  void requantize(uint32_t id) noexcept;
  // Derives the quantized lines of the entries from `from` on, on the leaf's scale as it stands
  // (which the first entry's start window sets).
  void refresh_leaf(uint32_t id, uint32_t from) noexcept;
  // Finds again whether some subscriber of the leaf needs more than 32 bits.
  void update_wide(uint32_t id) noexcept;

  // Narrows the shared leading bytes to those `key` has too; when they shrink, every cached
  // window is recomputed (at most `kMaxSkip` times between two moments the map is empty).
  void share_leading_bytes(KeyBytes key) noexcept;
  void recompute_windows(uint32_t level, uint32_t id) noexcept;
  void register_subscriber(Subscriber subscriber);

  // A query reads a leaf's lines up to the key's place; in a big map they are cache misses,
  // which the scan would otherwise meet one after another, each behind a branch, so they are
  // requested all at once, as far as a guess of that place (`prefetch_leaf`): fetching the whole
  // leaf costs more memory bandwidth than it saves when other work shares the memory. An inner
  // node is read sixteen children at a time, in the blocks its block summaries point to.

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

  // Where a query for window `w` most likely falls among the `size` entries of child `c` of
  // `n`: guessed from where `w` lies between this child's smallest start and the next child's.
  static uint32_t guess_place(const Inner& n, uint32_t c, uint32_t size, uint32_t w) noexcept {
    uint32_t lo = n.min_window[c];
    if (w <= lo) return 0;
    if (c + 1 < n.count && w < n.min_window[c + 1]) {
      return static_cast<uint32_t>(uint64_t{size} * (w - lo) / (n.min_window[c + 1] - lo));
    }
    return size;
  }

  // The groups of a leaf that may hold an interval open at the key's quantum `q` on the leaf's
  // scale, from the leaf's reference `r`: bit g for group g, in groups that hold entries.
  static uint32_t open_groups(const ChildRef& r, uint16_t q) noexcept {
    uint32_t live = (1u << ((info_count(r.info) + 7) / 8)) - 1;
    uint32_t k = uint32_t{q} >> info_coarse(r.info);
    if (k > 0xFF) return 0;
#if defined(__SSE2__)
    // Unsigned bytes at or above k: those whose maximum with k is themselves.
    const __m128i ends = _mm_cvtsi64_si128(static_cast<int64_t>(r.group_end));
    const __m128i key = _mm_set1_epi8(static_cast<char>(k));
    uint32_t open =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(ends, key), ends)));
    return open & live;
#else
    uint32_t open = 0;
    for (uint32_t g = 0; g < 8; ++g) open |= uint32_t{(r.group_end >> (8 * g) & 0xFF) >= k} << g;
    return open & live;
#endif
  }
  // The key's quantum on the scale of leaf child `c` of `n`.
  static uint16_t leaf_quantum(const Inner& n, uint32_t c, uint32_t w) noexcept {
    return quantize(n.min_window[c], info_shift(n.ref[c].info), w);
  }

  // Requests the lines of leaf child `c` of `n` that a query for window `w` reads: its open
  // groups up to the key's place among the starts (`guess_place`). The guess is taken wide,
  // since starts are seldom spread evenly; a group past it is met by the scan as a miss of its
  // own.
  static constexpr uint32_t kGuessAfter = 8;
  void prefetch_leaf(const Inner& n, uint32_t c, uint32_t w) const noexcept {
    const ChildRef& r = n.ref[c];
    uint32_t size = info_count(r.info);
    if (size == 0) return;
    uint32_t last = (guess_place(n, c, size, w) + kGuessAfter) / 8;
    uint32_t groups = open_groups(r, leaf_quantum(n, c, w)) & ((2u << last) - 1);
    const Leaf& leaf = leaves_[r.child];
    for (; groups != 0; groups &= groups - 1) {
      __builtin_prefetch(&leaf.group[__builtin_ctz(groups)]);
    }
  }
  // Likewise for inner child `c`: its block summaries, and the windows and reference of the
  // guessed place. They would otherwise be requested only once the scan of `n` is over.
  void prefetch_inner(const Inner& n, uint32_t c, uint32_t w) const noexcept {
    const Inner& m = inners_[n.ref[c].child];
    __builtin_prefetch(m.block_window);
    __builtin_prefetch(&m.count);
    uint32_t size = info_count(n.ref[c].info);
    if (size == 0) return;
    uint32_t pos = guess_place(n, c, size, w);
    pos = pos < size ? pos : size - 1;
    __builtin_prefetch(m.min_window + pos);
    __builtin_prefetch(m.max_window + pos);
    __builtin_prefetch(m.ref + pos);
  }

  // The entries of one leaf group against the key's quantum `q`: bit i of `started` is set where
  // entry i's start quantum lies at or below `q`, of `start_tie` where it equals it; likewise
  // `ended` (end quantum at or below `q`) and `end_tie`.
  struct GroupMasks {
    uint32_t started, start_tie, ended, end_tie;
  };
  static GroupMasks compare_group(const LeafGroup& g, uint16_t q) noexcept {
#if defined(__SSE2__)
    // SSE2 compares signed lanes: flipping the sign bit of both sides orders them unsigned.
    const __m128i bias = _mm_set1_epi16(std::numeric_limits<int16_t>::min());
    const __m128i key = _mm_xor_si128(_mm_set1_epi16(static_cast<int16_t>(q)), bias);
    const auto* at = reinterpret_cast<const __m128i*>(&g);
    __m128i starts = _mm_xor_si128(_mm_load_si128(at), bias);
    __m128i ends = _mm_xor_si128(_mm_load_si128(at + 1), bias);
    // Lanes are all ones or all zeros, which the saturating pack keeps: starts in the low byte
    // of the mask, ends in the high one.
    uint32_t gt = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpgt_epi16(starts, key), _mm_cmpgt_epi16(ends, key))));
    uint32_t eq = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_packs_epi16(_mm_cmpeq_epi16(starts, key), _mm_cmpeq_epi16(ends, key))));
    return {~gt & 0xFFu, eq & 0xFFu, ~gt >> 8 & 0xFFu, eq >> 8};
#else
    GroupMasks m{0, 0, 0, 0};
    for (uint32_t i = 0; i < 8; ++i) {
      m.started |= uint32_t{g.start_q[i] <= q} << i;
      m.start_tie |= uint32_t{g.start_q[i] == q} << i;
      m.ended |= uint32_t{g.end_q[i] <= q} << i;
      m.end_tie |= uint32_t{g.end_q[i] == q} << i;
    }
    return m;
#endif
  }

  // Reports the matches below `id`, in entry order.
  template <class F>
  void query_node(uint32_t level, uint32_t id, KeyBytes key, uint32_t w, F& callback) const {
    if (level == 0) {
      // A leaf at the root: its scale is read from the leaf itself, and every group is read.
      const LeafEntries& e = leaf_entries_[id];
      uint16_t q = quantize(e.start_window[0], e.shift, w);
      query_leaf(id, child_info(e.count, e.shift, 0, e.wide), (1u << ((e.count + 7) / 8)) - 1, q,
                 key, w, callback);
      return;
    }
    while (true) {
      const Inner& n = inners_[id];
      __builtin_prefetch(&n.count);
      // The children to enter: those starting at or below the key (a prefix of the children)
      // whose greatest end is above it, sixteen compared at once, in the blocks that start at
      // or below the key's window and end at or above it. Usually one; each is entered once the
      // next is found (a leaf then loads while the one before is read), the last one without
      // recursion.
      WindowMasks blocks = compare_windows(n.block_window, w);
      uint32_t candidates = ~blocks.gt & ((blocks.gt | blocks.eq) >> Inner::kBlocks) & 0xFFu;
      uint32_t found = kNoTreeNode;
      uint32_t count = n.count;
      auto enter = [&](uint32_t c) {
        const ChildRef& r = n.ref[c];
        if (level == 1) {
          uint16_t q = leaf_quantum(n, c, w);
          query_leaf(r.child, r.info, open_groups(r, q), q, key, w, callback);
        } else {
          query_node(level - 1, r.child, key, w, callback);
        }
      };
      for (; candidates != 0; candidates &= candidates - 1) {
        uint32_t base = 16 * static_cast<uint32_t>(__builtin_ctz(candidates));
        Hits h =
            block_hits(n.min_window, n.min_node, n.max_window, n.max_node, base, count, key, w);
        for (uint32_t m = h.containing; m != 0; m &= m - 1) {
          if (found != kNoTreeNode) enter(found);
          found = base + static_cast<uint32_t>(__builtin_ctz(m));
          if (level == 1) {
            prefetch_leaf(n, found, w);
          } else {
            prefetch_inner(n, found, w);
          }
        }
        if (h.started != 0xFFFFu) break;
      }
      if (found == kNoTreeNode) return;
      if (level == 1) {
        enter(found);
        return;
      }
      id = n.ref[found].child;
      --level;
    }
  }

  // Calls `f(c)` for every child `c` of inner node `n` that a query for `key` (window `w`)
  // enters, in order, as long as `f` returns true.
  template <class F>
  void for_each_entered_child(const Inner& n, KeyBytes key, uint32_t w, F&& f) const {
    WindowMasks blocks = compare_windows(n.block_window, w);
    uint32_t candidates = ~blocks.gt & ((blocks.gt | blocks.eq) >> Inner::kBlocks) & 0xFFu;
    uint32_t count = n.count;
    for (; candidates != 0; candidates &= candidates - 1) {
      uint32_t base = 16 * static_cast<uint32_t>(__builtin_ctz(candidates));
      Hits h = block_hits(n.min_window, n.min_node, n.max_window, n.max_node, base, count, key, w);
      for (uint32_t m = h.containing; m != 0; m &= m - 1) {
        if (!f(base + static_cast<uint32_t>(__builtin_ctz(m)))) return;
      }
      if (h.started != 0xFFFFu) return;
    }
  }

  // One lookup of a batched query: its window, the inner node it enters at the current level
  // (none once no child is left to enter), and the leaves it reads once the walk is down, with
  // what `query_leaf` takes for each. A lookup that enters more than one inner child at some
  // level, or more than `kBatchLeaves` leaves, is `alone`: it is answered by `query` in its turn.
  static constexpr uint32_t kBatchLeaves = 4;
  struct BatchLookup {
    struct LeafVisit {
      uint32_t leaf, info, groups;
      uint16_t q;
    };
    uint32_t w;
    uint32_t node;
    uint32_t leaves;
    bool alone;
    LeafVisit leaf[kBatchLeaves];
  };

  // A batched query of the `n` (at most `kBatchGroup`) keys from `keys`, the first of which is
  // key `first` of the batch.
  template <class F>
  void query_group(const KeyBytes* keys, size_t n, size_t first, F& callback) const {
    BatchLookup at[kBatchGroup];
    for (size_t i = 0; i < n; ++i) {
      at[i].w = window(keys[i]);
      at[i].node = root_;
      at[i].leaves = 0;
      at[i].alone = false;
      prefetch_hinted(at[i].w);
    }
    for (uint32_t level = height_; level >= 1; --level) {
      for (size_t i = 0; i < n; ++i) {
        BatchLookup& l = at[i];
        if (l.node == kNoTreeNode) continue;
        const Inner& node = inners_[l.node];
        uint32_t next = kNoTreeNode;
        uint32_t entered = 0;
        for_each_entered_child(node, keys[i], l.w, [&](uint32_t c) {
          const ChildRef& r = node.ref[c];
          if (entered == (level > 1 ? 1 : kBatchLeaves)) {
            l.alone = true;
            return false;
          }
          if (level > 1) {
            ++entered;
            next = r.child;
            prefetch_inner(node, c, l.w);
          } else {
            prefetch_leaf(node, c, l.w);
            uint16_t q = leaf_quantum(node, c, l.w);
            l.leaf[entered++] = {r.child, r.info, open_groups(r, q), q};
          }
          return true;
        });
        if (l.alone) {
          l.node = kNoTreeNode;
        } else if (level > 1) {
          l.node = next;
        } else {
          l.node = kNoTreeNode;
          l.leaves = entered;
        }
      }
    }
    // The walk down asked for each leaf's groups up to a guess of the key's place. Before any
    // leaf is read, every group of them that may hold an interval open at the key is asked for
    // too, so that a guess that fell short costs no miss of its own while the others wait
    // (a line already at hand costs the request and nothing more).
    for (size_t i = 0; i < n; ++i) {
      for (uint32_t j = 0; j < at[i].leaves; ++j) {
        const Leaf& leaf = leaves_[at[i].leaf[j].leaf];
        for (uint32_t g = at[i].leaf[j].groups; g != 0; g &= g - 1) {
          __builtin_prefetch(&leaf.group[__builtin_ctz(g)]);
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      auto report = [&, index = first + i](Subscriber s) { callback(index, s); };
      const BatchLookup& l = at[i];
      if (l.alone) {
        query(keys[i], report);
        continue;
      }
      for (uint32_t j = 0; j < l.leaves; ++j) {
        const BatchLookup::LeafVisit& v = l.leaf[j];
        query_leaf(v.leaf, v.info, v.groups, v.q, keys[i], l.w, report);
      }
    }
  }

  // Reports the matches in leaf `id`, whose count and scale `info` gives (see `child_info`),
  // reading the groups of `groups` (those that may hold an interval open at the key, whose
  // quantum on the leaf's scale is `q`).
  template <class F>
  void query_leaf(uint32_t id, uint32_t info, uint32_t groups, uint16_t q, KeyBytes key, uint32_t w,
                  F& callback) const {
    const Leaf& l = leaves_[id];
    const LeafEntries& e = leaf_entries_[id];
    uint32_t count = info_count(info);
    bool wide = info_wide(info);
    for (; groups != 0; groups &= groups - 1) {
      uint32_t first = 8 * static_cast<uint32_t>(__builtin_ctz(groups));
      const LeafGroup& g = l.group[first / 8];
      uint32_t live = count - first >= 8 ? 0xFFu : (1u << (count - first)) - 1;
      GroupMasks m = compare_group(g, q);
      // Entries are in start order, so the started ones are a prefix of the leaf.
      uint32_t started = m.started & live;
      for (uint32_t tie = m.start_tie & started; tie != 0; tie &= tie - 1) {
        uint32_t i = static_cast<uint32_t>(__builtin_ctz(tie));
        if (!start_at_or_below(e.start_window[first + i], e.node[first + i], key, w)) {
          started &= (1u << i) - 1;
          break;
        }
      }
      uint32_t containing = started & ~m.ended;
      for (uint32_t tie = m.end_tie & started; tie != 0; tie &= tie - 1) {
        uint32_t i = static_cast<uint32_t>(__builtin_ctz(tie));
        if (end_above(e.end_window[first + i], e.node[first + i], key, w)) containing |= 1u << i;
      }
      for (; containing != 0; containing &= containing - 1) {
        uint32_t i = static_cast<uint32_t>(__builtin_ctz(containing));
        callback(wide ? e.subscriber[first + i] : Subscriber{g.subscriber_low[i]});
      }
      // A group not wholly started is the last with started entries.
      if (started != 0xFFu) return;
    }
  }

  // A guess of the leaf lines a query reads, taken from the key's window alone, so that they
  // are requested before the walk down the tree finds them (in a big map they come from
  // memory, and the walk takes a good part of that wait). The windows from `hint_low_` are cut
  // into buckets of 2^`hint_shift_`; bucket b names the leaf line (leaf * kGroups + group) that
  // holds the last entry starting in an earlier bucket, or the first entry. The table is
  // rebuilt once enough entries were added, removed or moved since (`hint_changes_`); until
  // then a guess may be off, which costs a wasted request, never a wrong answer. Kept only
  // while the tree has a level of inner nodes below the root.
  void prefetch_hinted(uint32_t w) const noexcept {
    if (hint_.empty()) return;
    uint64_t b = w < hint_low_ ? 0 : uint64_t{w - hint_low_} >> hint_shift_;
    uint32_t line = hint_[b < hint_.size() ? b : hint_.size() - 1];
    const Leaf& leaf = leaves_[line / Leaf::kGroups];
    // A bucket spans about two groups: the key's place lies in the named group or the next two.
    uint32_t first = line % Leaf::kGroups;
    for (uint32_t g = first; g < Leaf::kGroups && g <= first + 2; ++g) {
      __builtin_prefetch(&leaf.group[g]);
    }
  }
  // Counts a change that may move entries between leaf lines, and rebuilds the table once they
  // are many against the map's size.
  void note_hint_changes(size_t n) noexcept { hint_changes_ += n; }
  void refresh_hints() noexcept;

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
  std::vector<uint32_t> hint_;
  uint32_t hint_low_ = 0;
  uint32_t hint_shift_ = 0;
  size_t hint_changes_ = 0;
};

}  // namespace quorva::interval_map
