#include "interval_map/interval_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

namespace quorva::interval_map {

using common::interval::compare_keys;

namespace {

// Moves `n` entries from `from` of a node holding `src_count` into a node holding `dst_count`
// at `at`, for every pair of columns `columns` names (two distinct nodes of one kind).
template <class Columns>
void transfer(Columns&& columns, uint32_t src_count, uint32_t from, uint32_t dst_count,
              uint32_t at, uint32_t n) noexcept {
  columns([&](auto* s, auto* d) {
    std::memmove(d + at + n, d + at, (dst_count - at) * sizeof(*d));
    std::memcpy(d + at, s + from, n * sizeof(*d));
    std::memmove(s + from, s + from + n, (src_count - from - n) * sizeof(*s));
  });
}

// Makes room in `pool` for `more` new nodes beyond those on its free list, growing it
// geometrically. The free list gets room for every node of the pool, so that freeing one (in a
// removal) never allocates.
template <class Pool>
void reserve_room(Pool& pool, std::vector<uint32_t>& free, size_t more) {
  if (free.size() >= more) return;
  size_t need = pool.size() + more - free.size();
  if (need > pool.capacity()) pool.reserve(std::max(need, pool.capacity() * 2));
  free.reserve(pool.capacity());
}

}  // namespace

std::ostream& operator<<(std::ostream& os, InsertResult r) {
  return os << (r == InsertResult::Ok ? "Ok" : "TooFull");
}

IntervalMap::IntervalMap() {
  std::random_device rd;
  rng_state_ = (uint64_t{rd()} << 32) ^ rd();
}

IntervalMap::IntervalMap(uint64_t seed, uint32_t max_nodes)
    : max_nodes_(max_nodes), rng_state_(seed) {}

uint32_t IntervalMap::next_priority() noexcept {
  // wyrand.
  rng_state_ += 0x2d358dccaa6c78a5ULL;
  unsigned __int128 t =
      static_cast<unsigned __int128>(rng_state_) * (rng_state_ ^ 0x8bb84b93962eacc9ULL);
  uint64_t out = static_cast<uint64_t>(t >> 64) ^ static_cast<uint64_t>(t);
  return static_cast<uint32_t>(out);
}

void IntervalMap::register_subscriber(Subscriber subscriber) {
  if (!subscribers_.emplace(subscriber, kNone).second) {
    QUORVA_PANIC(fmt::format("double-inserted subscriber {}", subscriber));
  }
}

bool IntervalMap::entry_after(uint32_t start_w, uint32_t node, const Target& t) const noexcept {
  if (start_w != t.window) return start_w > t.window;
  auto c = compare_keys(start_of(node), t.start);
  if (c != 0) return c > 0;
  return node > t.node;
}

uint32_t IntervalMap::child_for(const Inner& n, const Target& t) const noexcept {
  uint32_t i = 1;
  while (i < n.count && !entry_after(n.min_window[i], n.min_node[i], t)) ++i;
  return i - 1;
}

IntervalMap::Summary IntervalMap::summary_of(uint32_t level, uint32_t id) const noexcept {
  Summary s;
  if (level == 0) {
    const LeafEntries& l = leaf_entries_[id];
    const Leaf& q = leaves_[id];
    s = {l.start_window[0], l.node[0], l.end_window[0], l.node[0], 0, 0};
    uint32_t top = 0;
    for (uint32_t i = 0; i < l.count; ++i) {
      if (end_greater(l.end_window[i], l.node[i], s.max_window, s.max_node)) {
        s.max_window = l.end_window[i];
        s.max_node = l.node[i];
      }
      top = std::max<uint32_t>(top, q.group[i / 8].end_q[i % 8]);
    }
    // The smallest coarse shift that fits every group's greatest end quantum in a byte.
    uint32_t coarse = 0;
    while ((top >> coarse) > 0xFF) ++coarse;
    uint64_t ends[Leaf::kGroups] = {};
    for (uint32_t i = 0; i < l.count; ++i) {
      ends[i / 8] = std::max<uint64_t>(ends[i / 8], q.group[i / 8].end_q[i % 8] >> coarse);
    }
    for (uint32_t g = 0; g < Leaf::kGroups; ++g) s.group_end |= ends[g] << (8 * g);
    s.info = child_info(l.count, l.shift, coarse, l.wide);
  } else {
    const Inner& n = inners_[id];
    s = {n.min_window[0], n.min_node[0], n.max_window[0], n.max_node[0], n.count, 0};
    for (uint32_t i = 1; i < n.count; ++i) {
      if (end_greater(n.max_window[i], n.max_node[i], s.max_window, s.max_node)) {
        s.max_window = n.max_window[i];
        s.max_node = n.max_node[i];
      }
    }
  }
  return s;
}

void IntervalMap::set_summary(Inner& parent, uint32_t i, const Summary& s) noexcept {
  parent.min_window[i] = s.min_window;
  parent.min_node[i] = s.min_node;
  parent.max_window[i] = s.max_window;
  parent.max_node[i] = s.max_node;
  parent.ref[i].info = s.info;
  parent.ref[i].group_end = s.group_end;
  refresh_block(parent, i / 16);
}

void IntervalMap::refresh_block(Inner& n, uint32_t b) noexcept {
  uint32_t first = 16 * b;
  uint32_t start = ~uint32_t{0}, end = 0;
  if (first < n.count) {
    start = n.min_window[first];
    uint32_t last = std::min(first + 16, n.count);
    for (uint32_t i = first; i < last; ++i) end = std::max(end, n.max_window[i]);
  }
  n.block_window[b] = start;
  n.block_window[Inner::kBlocks + b] = end;
}

void IntervalMap::refresh_blocks(Inner& n) noexcept {
  for (uint32_t b = 0; b < Inner::kBlocks; ++b) refresh_block(n, b);
}

uint32_t IntervalMap::allocate_leaf() {
  if (!free_leaves_.empty()) {
    uint32_t id = free_leaves_.back();
    free_leaves_.pop_back();
    note_hint_changes(Leaf::kGroups);
    return id;
  }
  leaves_.emplace_back();
  leaf_entries_.emplace_back();
  note_hint_changes(Leaf::kGroups);
  return static_cast<uint32_t>(leaves_.size() - 1);
}

uint32_t IntervalMap::allocate_inner() {
  if (!free_inners_.empty()) {
    uint32_t id = free_inners_.back();
    free_inners_.pop_back();
    return id;
  }
  inners_.emplace_back();
  // Every block of an empty node starts past its children.
  refresh_blocks(inners_.back());
  return static_cast<uint32_t>(inners_.size() - 1);
}

void IntervalMap::free_leaf(uint32_t id) noexcept {
  leaf_entries_[id].count = 0;
  free_leaves_.push_back(id);
  note_hint_changes(Leaf::kGroups);
}

void IntervalMap::free_inner(uint32_t id) noexcept {
  inners_[id].count = 0;
  refresh_blocks(inners_[id]);
  free_inners_.push_back(id);
}

InsertResult IntervalMap::insert_interval(Subscriber subscriber, Interval interval,
                                          uint32_t /*priority*/) {
  // The new node's key: the most recently freed slot, else a new one at the end.
  uint32_t k;
  if (free_head_ != kNone) {
    k = free_head_;
  } else {
    if (slots_.size() >= max_nodes_) return InsertResult::TooFull;
    k = static_cast<uint32_t>(slots_.size() + 1);
  }
  auto sub = subscribers_.find(subscriber);
  if (sub == subscribers_.end()) QUORVA_PANIC("unknown subscriber");

  if (live_nodes_ == 0) {
    // The first key of a filled map sets the shared leading bytes; later keys only narrow them.
    KeyBytes first = interval.start.bytes();
    skip_ = std::min(first.size(), kMaxSkip);
    std::copy_n(first.begin(), skip_, common_.begin());
  }
  share_leading_bytes(interval.start.bytes());
  if (auto end_bytes = interval.end.bytes()) share_leading_bytes(*end_bytes);

  // Grow the tree's pools before the slot is taken, so that running out of memory leaves
  // nothing half done.
  reserve_room(leaves_, free_leaves_, 1);
  leaf_entries_.reserve(leaves_.capacity());
  reserve_room(inners_, free_inners_, height_ + 1);
  if (k == free_head_) {
    free_head_ = slots_[k - 1].next;
  } else {
    slots_.emplace_back();
  }
  Slot& fresh = slots_[k - 1];
  fresh.interval = std::move(interval);
  fresh.subscriber = subscriber;
  fresh.next = sub->second;
  fresh.live = true;
  sub->second = k;
  ++live_nodes_;

  Target t{window(fresh.interval.start.bytes()), fresh.interval.start.bytes(), k};
  uint32_t end_w = end_window(fresh.interval.end);
  if (root_ == kNoTreeNode) {
    root_ = allocate_leaf();
    height_ = 0;
  }
  uint32_t split = insert_below(height_, root_, t, subscriber, end_w);
  if (split != kNoTreeNode) {
    // The root split: a new root above both halves.
    uint32_t top = allocate_inner();
    Inner& n = inners_[top];
    n.count = 2;
    n.ref[0].child = root_;
    n.ref[1].child = split;
    set_summary(n, 0, summary_of(height_, root_));
    set_summary(n, 1, summary_of(height_, split));
    root_ = top;
    ++height_;
  }
  note_hint_changes(1);
  refresh_hints();
  return InsertResult::Ok;
}

uint32_t IntervalMap::insert_below(uint32_t level, uint32_t id, const Target& t, Subscriber s,
                                   uint32_t end_w) {
  if (level == 0) {
    uint32_t pos = 0;
    {
      const LeafEntries& l = leaf_entries_[id];
      uint32_t count = l.count;
      while (pos < count && !entry_after(l.start_window[pos], l.node[pos], t)) ++pos;
    }
    uint32_t right = kNoTreeNode;
    uint32_t target_leaf = id;
    if (leaf_entries_[id].count == Leaf::kCapacity) {
      right = allocate_leaf();
      constexpr uint32_t half = Leaf::kCapacity / 2;
      move_entries(0, id, half, right, 0, Leaf::kCapacity - half);
      if (pos > half) {
        target_leaf = right;
        pos -= half;
      }
    }
    open_gap(0, target_leaf, pos);
    LeafEntries& e = leaf_entries_[target_leaf];
    e.start_window[pos] = t.window;
    e.end_window[pos] = end_w;
    e.node[pos] = t.node;
    e.subscriber[pos] = s;
    e.wide = e.wide || (s >> 32) != 0;
    // A new smallest start moves the scale's base, and a start outside the scale's span would
    // tie with most keys: fit the scale again.
    bool base_moved = pos == 0 && (e.count == 1 || e.start_window[1] != t.window);
    if (base_moved || (t.window - e.start_window[0]) >> e.shift > kStartSpan) {
      requantize(target_leaf);
    } else {
      refresh_leaf(target_leaf, pos);
    }
    return right;
  }

  uint32_t i = child_for(inners_[id], t);
  if (count_of(level - 1, inners_[id].ref[i].child) == capacity_of(level - 1) &&
      share_with_neighbour(id, level - 1, i)) {
    i = child_for(inners_[id], t);
  }
  uint32_t child = inners_[id].ref[i].child;
  uint32_t child_split = insert_below(level - 1, child, t, s, end_w);
  set_summary(inners_[id], i, summary_of(level - 1, child));
  if (child_split == kNoTreeNode) return kNoTreeNode;

  uint32_t at = i + 1;
  uint32_t right = kNoTreeNode;
  uint32_t target_node = id;
  if (inners_[id].count == Inner::kCapacity) {
    right = allocate_inner();
    constexpr uint32_t half = Inner::kCapacity / 2;
    move_entries(level, id, half, right, 0, Inner::kCapacity - half);
    if (at > half) {
      target_node = right;
      at -= half;
    }
  }
  open_gap(level, target_node, at);
  Inner& n = inners_[target_node];
  n.ref[at].child = child_split;
  set_summary(n, at, summary_of(level - 1, child_split));
  return right;
}

bool IntervalMap::share_with_neighbour(uint32_t parent, uint32_t child_level, uint32_t i) {
  const uint32_t cap = capacity_of(child_level);
  Inner& p = inners_[parent];
  uint32_t full = p.ref[i].child;
  if (i + 1 < p.count && count_of(child_level, p.ref[i + 1].child) + 2 <= cap) {
    uint32_t right = p.ref[i + 1].child;
    uint32_t n = (cap - count_of(child_level, right)) / 2;
    move_entries(child_level, full, count_of(child_level, full) - n, right, 0, n);
    set_summary(p, i + 1, summary_of(child_level, right));
  } else if (i > 0 && count_of(child_level, p.ref[i - 1].child) + 2 <= cap) {
    uint32_t left = p.ref[i - 1].child;
    move_entries(child_level, full, 0, left, count_of(child_level, left),
                 (cap - count_of(child_level, left)) / 2);
    set_summary(p, i - 1, summary_of(child_level, left));
  } else {
    return false;
  }
  set_summary(p, i, summary_of(child_level, full));
  return true;
}

void IntervalMap::move_entries(uint32_t level, uint32_t src, uint32_t from, uint32_t dst,
                               uint32_t at, uint32_t n) noexcept {
  if (level == 0) {
    LeafEntries& s = leaf_entries_[src];
    LeafEntries& d = leaf_entries_[dst];
    transfer([&](auto f) { leaf_columns(src, dst, f); }, s.count, from, d.count, at, n);
    note_hint_changes(n);
    s.count = static_cast<uint16_t>(s.count - n);
    d.count = static_cast<uint16_t>(d.count + n);
    // The moved entries were quantized on the source's scale.
    requantize(src);
    requantize(dst);
    return;
  }
  Inner& s = inners_[src];
  Inner& d = inners_[dst];
  transfer([&](auto f) { Inner::columns(s, d, f); }, s.count, from, d.count, at, n);
  s.count -= n;
  d.count += n;
  refresh_blocks(s);
  refresh_blocks(d);
}

void IntervalMap::open_gap(uint32_t level, uint32_t id, uint32_t at) noexcept {
  auto shift = [&](uint32_t count) {
    return [at, count](auto* c, auto*) {
      std::memmove(c + at + 1, c + at, (count - at) * sizeof(*c));
    };
  };
  if (level == 0) {
    leaf_columns(id, id, shift(leaf_entries_[id].count));
    ++leaf_entries_[id].count;
  } else {
    Inner& n = inners_[id];
    Inner::columns(n, n, shift(n.count));
    ++n.count;
    refresh_blocks(n);
  }
}

void IntervalMap::erase_at(uint32_t level, uint32_t id, uint32_t at) noexcept {
  auto close = [&](uint32_t count) {
    return [at, count](auto* c, auto*) {
      std::memmove(c + at, c + at + 1, (count - at - 1) * sizeof(*c));
    };
  };
  if (level == 0) {
    leaf_columns(id, id, close(leaf_entries_[id].count));
    --leaf_entries_[id].count;
    if (leaf_entries_[id].wide) update_wide(id);
    // The first entry's start window is the scale's base.
    if (at == 0) {
      requantize(id);
    } else {
      refresh_leaf(id, at);
    }
  } else {
    Inner& n = inners_[id];
    Inner::columns(n, n, close(n.count));
    --n.count;
    refresh_blocks(n);
  }
}

void IntervalMap::requantize(uint32_t id) noexcept {
  LeafEntries& e = leaf_entries_[id];
  uint8_t shift = 0;
  if (e.count > 0) {
    // Entries are in start order, and windows keep it: the first and last bound the starts.
    uint32_t span = e.start_window[e.count - 1] - e.start_window[0];
    while ((span >> shift) > kStartSpan) ++shift;
  }
  e.shift = shift;
  update_wide(id);
  refresh_leaf(id, 0);
}

void IntervalMap::update_wide(uint32_t id) noexcept {
  LeafEntries& e = leaf_entries_[id];
  bool wide = false;
  for (uint32_t i = 0; i < e.count; ++i) wide |= (e.subscriber[i] >> 32) != 0;
  e.wide = wide;
}

void IntervalMap::refresh_leaf(uint32_t id, uint32_t from) noexcept {
  Leaf& l = leaves_[id];
  const LeafEntries& e = leaf_entries_[id];
  for (uint32_t i = from; i < e.count; ++i) {
    LeafGroup& g = l.group[i / 8];
    g.start_q[i % 8] = quantize(e, e.start_window[i]);
    g.end_q[i % 8] = quantize(e, e.end_window[i]);
    g.subscriber_low[i % 8] = static_cast<uint32_t>(e.subscriber[i]);
  }
}

void IntervalMap::erase_below(uint32_t level, uint32_t id, const Target& t) {
  if (level == 0) {
    const LeafEntries& l = leaf_entries_[id];
    uint32_t count = l.count;
    uint32_t pos = 0;
    while (pos < count && l.node[pos] != t.node) ++pos;
    QUORVA_CHECK(pos < count, "interval map: node missing from its leaf");
    erase_at(0, id, pos);
    return;
  }
  uint32_t i = child_for(inners_[id], t);
  uint32_t child = inners_[id].ref[i].child;
  erase_below(level - 1, child, t);
  uint32_t min = level - 1 == 0 ? kLeafMin : kInnerMin;
  if (count_of(level - 1, child) < min && inners_[id].count > 1) {
    rebalance(id, level - 1, i);
  } else {
    set_summary(inners_[id], i, summary_of(level - 1, child));
  }
}

void IntervalMap::rebalance(uint32_t parent, uint32_t child_level, uint32_t i) {
  uint32_t j = i + 1 < inners_[parent].count ? i + 1 : i - 1;
  rebalance_pair(parent, child_level, std::min(i, j), std::max(i, j));
}

void IntervalMap::rebalance_pair(uint32_t parent, uint32_t child_level, uint32_t a, uint32_t b) {
  Inner& p = inners_[parent];
  uint32_t left = p.ref[a].child, right = p.ref[b].child;
  uint32_t lc = count_of(child_level, left), rc = count_of(child_level, right);
  if (lc + rc <= capacity_of(child_level)) {
    move_entries(child_level, right, 0, left, lc, rc);
    if (child_level == 0) {
      free_leaf(right);
    } else {
      free_inner(right);
    }
    erase_at(child_level + 1, parent, b);
    set_summary(p, a, summary_of(child_level, left));
    return;
  }
  uint32_t want = (lc + rc) / 2;
  if (lc > want) {
    move_entries(child_level, left, want, right, 0, lc - want);
  } else {
    move_entries(child_level, right, 0, left, lc, want - lc);
  }
  set_summary(p, a, summary_of(child_level, left));
  set_summary(p, b, summary_of(child_level, right));
}

void IntervalMap::share_leading_bytes(KeyBytes key) noexcept {
  size_t shared = 0;
  while (shared < skip_ && shared < key.size() && key[shared] == common_[shared]) ++shared;
  if (shared == skip_) return;
  skip_ = shared;
  if (root_ != kNoTreeNode) recompute_windows(height_, root_);
  // Every bucket of the hint table moved.
  note_hint_changes(live_nodes_ + 256);
}

void IntervalMap::recompute_windows(uint32_t level, uint32_t id) noexcept {
  if (level == 0) {
    LeafEntries& l = leaf_entries_[id];
    for (uint32_t i = 0; i < l.count; ++i) {
      const Interval& iv = slots_[l.node[i] - 1].interval;
      l.start_window[i] = window(iv.start.bytes());
      l.end_window[i] = end_window(iv.end);
    }
    requantize(id);
    return;
  }
  Inner& n = inners_[id];
  for (uint32_t i = 0; i < n.count; ++i) {
    recompute_windows(level - 1, n.ref[i].child);
    // A leaf's scale was fitted again, and the child's windows changed.
    set_summary(n, i, summary_of(level - 1, n.ref[i].child));
  }
}

void IntervalMap::remove(Subscriber subscriber) {
  auto sub = subscribers_.find(subscriber);
  if (sub == subscribers_.end()) QUORVA_PANIC("removed unknown subscriber");
  uint32_t n = sub->second;
  subscribers_.erase(sub);

  while (n != kNone) {
    Slot& s = slot(n);
    uint32_t next = s.next;
    KeyBytes start = s.interval.start.bytes();
    erase_below(height_, root_, Target{window(start), start, n});
    if (height_ == 0) {
      if (leaf_entries_[root_].count == 0) {
        free_leaf(root_);
        root_ = kNoTreeNode;
      }
    } else if (inners_[root_].count == 1) {
      // A root with one child hands the root over to it.
      uint32_t only = inners_[root_].ref[0].child;
      free_inner(root_);
      root_ = only;
      --height_;
    }
    Slot& freed = slots_[n - 1];
    freed.interval = Interval::empty();  // releases the key bytes
    freed.live = false;
    freed.next = free_head_;
    free_head_ = n;
    --live_nodes_;
    note_hint_changes(1);
    n = next;
  }
  refresh_hints();
}

void IntervalMap::refresh_hints() noexcept {
  if (height_ < 2) {
    // The walk down is short: no table.
    std::vector<uint32_t>().swap(hint_);
    hint_changes_ = 0;
    return;
  }
  if (!hint_.empty() && hint_changes_ < std::max<size_t>(256, live_nodes_ / 16)) return;
  hint_changes_ = 0;
  // About two groups of entries per bucket, in a table that stays small beside the tree.
  constexpr size_t kMaxBuckets = size_t{1} << 15;
  size_t size = 256;
  while (size < live_nodes_ / 16 && size < kMaxBuckets) size *= 2;
  // Starts span from the first entry's window to the last one's.
  uint32_t low = inners_[root_].min_window[0];
  uint32_t id = root_;
  for (uint32_t level = height_; level > 0; --level) {
    const Inner& n = inners_[id];
    id = n.ref[n.count - 1].child;
  }
  const LeafEntries& last = leaf_entries_[id];
  uint32_t span = last.start_window[last.count - 1] - low;
  uint32_t shift = 0;
  while ((uint64_t{span} >> shift) >= size) ++shift;
  try {
    hint_.assign(size, 0);
  } catch (const std::bad_alloc&) {
    // The table is only a guess: without memory for it, queries go without.
    std::vector<uint32_t>().swap(hint_);
    return;
  }
  hint_low_ = low;
  hint_shift_ = shift;
  // Each bucket names the group holding the last entry that starts in an earlier bucket: the
  // group of the last group start before it (entries of a group start in order).
  size_t next = 0;
  uint32_t line = kNoTreeNode;
  auto walk = [&](auto& self, uint32_t level, uint32_t node) -> void {
    if (level > 0) {
      const Inner& n = inners_[node];
      for (uint32_t i = 0; i < n.count; ++i) self(self, level - 1, n.ref[i].child);
      return;
    }
    const LeafEntries& e = leaf_entries_[node];
    for (uint32_t i = 0; i < e.count; i += 8) {
      size_t b = (e.start_window[i] - low) >> shift;
      uint32_t here = node * Leaf::kGroups + i / 8;
      if (line == kNoTreeNode) line = here;
      while (next <= b && next < size) hint_[next++] = line;
      line = here;
    }
  };
  walk(walk, height_, root_);
  while (next < size) hint_[next++] = line;
}

std::optional<std::string> IntervalMap::invariant_violation() const {
  std::vector<uint32_t> order;  // node keys in entry order
  std::optional<std::string> found;
  // Walks the subtree of `id`, appending its entries to `order`; returns its summary.
  auto walk = [&](auto& self, uint32_t level, uint32_t id, bool is_root) -> std::optional<Summary> {
    uint32_t count = count_of(level, id);
    uint32_t min = level == 0 ? kLeafMin : kInnerMin;
    uint32_t cap = capacity_of(level);
    if (count > cap || count == 0 || (is_root ? level > 0 && count < 2 : count < min)) {
      found = fmt::format("tree node {} at level {} holds {} entries", id, level, count);
      return std::nullopt;
    }
    if (level == 0) {
      const Leaf& q = leaves_[id];
      const LeafEntries& l = leaf_entries_[id];
      if (l.shift > 31) {
        found = fmt::format("leaf {} has a scale of shift {}", id, l.shift);
        return std::nullopt;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t k = l.node[i];
        if (k == kNone || k > slots_.size() || !slots_[k - 1].live) {
          found = fmt::format("leaf {} names the free slot {}", id, k);
          return std::nullopt;
        }
        const Slot& s = slots_[k - 1];
        if (l.start_window[i] != window(s.interval.start.bytes()) ||
            l.end_window[i] != end_window(s.interval.end)) {
          found = fmt::format("cached key windows of node {} are stale", k);
          return std::nullopt;
        }
        const LeafGroup& g = q.group[i / 8];
        if (g.start_q[i % 8] != quantize(l, l.start_window[i]) ||
            g.end_q[i % 8] != quantize(l, l.end_window[i])) {
          found = fmt::format("quantized key windows of node {} are stale", k);
          return std::nullopt;
        }
        if (l.subscriber[i] != s.subscriber || leaf_subscriber(id, i) != s.subscriber) {
          found = fmt::format("leaf {} names the wrong subscriber for node {}", id, k);
          return std::nullopt;
        }
        order.push_back(k);
      }
      return summary_of(0, id);
    }
    const Inner& n = inners_[id];
    Inner blocks;
    std::copy_n(n.min_window, count, blocks.min_window);
    std::copy_n(n.max_window, count, blocks.max_window);
    blocks.count = count;
    refresh_blocks(blocks);
    if (!std::equal(std::begin(blocks.block_window), std::end(blocks.block_window),
                    n.block_window)) {
      found = fmt::format("block summaries of tree node {} are stale", id);
      return std::nullopt;
    }
    for (uint32_t i = 0; i < count; ++i) {
      size_t first = order.size();
      auto child = self(self, level - 1, n.ref[i].child, false);
      if (!child) return std::nullopt;
      if (n.min_node[i] != order[first] || n.min_window[i] != window(start_of(n.min_node[i]))) {
        found = fmt::format("smallest start of child {} of tree node {} is wrong", i, id);
        return std::nullopt;
      }
      if (n.ref[i].info != child->info || n.ref[i].group_end != child->group_end) {
        found = fmt::format("count, scale or group ends of child {} of tree node {} are wrong", i,
                            id);
        return std::nullopt;
      }
      // The summary may name any node of greatest end (ties), not only the recomputed one.
      if (n.max_window[i] != end_window(end_of(n.max_node[i])) ||
          end_of(n.max_node[i]) != end_of(child->max_node)) {
        found = fmt::format("greatest end of child {} of tree node {} is wrong", i, id);
        return std::nullopt;
      }
    }
    return summary_of(level, id);
  };
  if (root_ != kNoTreeNode && !walk(walk, height_, root_, true)) return found;
  for (size_t i = 1; i < order.size(); ++i) {
    Target t{window(start_of(order[i])), start_of(order[i]), order[i]};
    uint32_t prev = order[i - 1];
    if (!(compare_keys(start_of(prev), t.start) < 0 ||
          (compare_keys(start_of(prev), t.start) == 0 && prev < t.node))) {
      return "entries are not in order";
    }
  }
  if (order.size() != live_nodes_) {
    return fmt::format("{} nodes in the tree, {} live", order.size(), live_nodes_);
  }
  size_t listed = 0;
  for (const auto& [s, head] : subscribers_) {
    for (uint32_t n = head; n != kNone; n = slot(n).next) {
      if (slot(n).subscriber != s) return fmt::format("node {} listed under subscriber {}", n, s);
      if (++listed > live_nodes_) return "subscriber lists cycle";
    }
  }
  if (listed != live_nodes_) return fmt::format("{} nodes listed, {} live", listed, live_nodes_);
  // The hint table may be stale, but it names leaf lines of the pool, and only while the tree
  // has an inner level below the root.
  if (height_ < 2 && !hint_.empty()) return "hint table kept for a shallow tree";
  for (uint32_t line : hint_) {
    if (line / Leaf::kGroups >= leaves_.size()) return fmt::format("hint names line {}", line);
  }
  return std::nullopt;
}

}  // namespace quorva::interval_map
