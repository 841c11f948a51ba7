#pragma once
// PersistentMap: an ordered map whose copies share structure.
//
// The map is a B-tree of immutable, reference-counted nodes. Copying a map takes one reference to
// its root, so it costs the same at any size, and a copy never sees later updates of the map it
// was copied from (nor the other way round): an update copies only the nodes on its path that
// another map still references ("path copying"). A node referenced by this map alone (count 1) is
// changed in place, so a run of updates on a map that no one else shares costs about what it costs
// in a mutable B-tree, and after a copy only the first update of each path pays for copies.
//
// Threads: node counts are atomic, so a map value may be copied, read, iterated and destroyed
// from several threads at once. Updating a map object while another thread reads or copies the
// same object is a data race, as for any value; writers update their own copy.
//
// Iterators are read-only and bidirectional. Any update of a map object invalidates its
// iterators and the pointers it handed out; a copy's iterators stay valid whatever happens to
// the original. Entries are std::pair<K, V>; keys must not be changed through iterators.
//
// Lookups that may miss return a pointer (nullptr on a miss) rather than throwing. With a
// transparent Compare (e.g. std::less<>), lookups accept any type comparable with K.
#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error/panic.h"

namespace quorva::persistent {

namespace detail {

template <class C>
concept TransparentCompare = requires {
  typename C::is_transparent;
};

// Slots per node: about 256 bytes of entries (what keeps a node within a few cache lines and a
// path copy cheap), odd so that a full node splits into two halves of equal size, and at least 7
// so that the tree stays shallow.
template <class Entry>
constexpr int default_node_slots() {
  std::size_t n = (256 - 16) / sizeof(Entry);
  if (n < 7) n = 7;
  if (n > 63) n = 63;
  if (n % 2 == 0) --n;
  return static_cast<int>(n);
}

// The greatest height a tree can reach before it holds more than 2^40 entries: nodes off the
// leftmost and rightmost paths hold at least `min_slots` keys.
constexpr int max_height_for(int min_slots) {
  int bits = 0;
  for (int fan = min_slots + 1; fan > 1; fan /= 2) ++bits;
  return 4 + (40 + bits - 1) / bits;
}

template <class Entry, int N>
struct MapNode {
  std::atomic<std::uint32_t> refs;
  std::uint8_t count;  // entries held; slots [0, count) are constructed
  bool leaf;
  alignas(Entry) unsigned char raw[sizeof(Entry) * N];

  Entry& slot(int i) noexcept { return std::launder(reinterpret_cast<Entry*>(raw))[i]; }
  const Entry& slot(int i) const noexcept {
    return std::launder(reinterpret_cast<const Entry*>(raw))[i];
  }
};

// An inner node with `count` entries has `count + 1` children; child i holds the keys between
// entries i - 1 and i.
template <class Entry, int N>
struct MapInner : MapNode<Entry, N> {
  MapNode<Entry, N>* children[N + 1];
};

}  // namespace detail

template <class K, class V, class Compare = std::less<K>, int kSlots = 0>
class PersistentMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using size_type = std::size_t;
  using key_compare = Compare;

  static constexpr int kNodeSlots = kSlots != 0 ? kSlots : detail::default_node_slots<value_type>();
  static_assert(kNodeSlots >= 7 && kNodeSlots <= 255 && kNodeSlots % 2 == 1,
                "node slots must be odd and within [7, 255]");
  static_assert(std::is_nothrow_move_constructible_v<value_type> &&
                    std::is_nothrow_move_assignable_v<value_type>,
                "keys and values must move without throwing");

 private:
  using Node = detail::MapNode<value_type, kNodeSlots>;
  using Inner = detail::MapInner<value_type, kNodeSlots>;
  static constexpr int kMinSlots = kNodeSlots / 2;
  static constexpr int kMaxHeight = detail::max_height_for(kMinSlots);

  static Inner* inner(Node* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* inner(const Node* n) noexcept { return static_cast<const Inner*>(n); }

 public:
  // A position in key order. Off the ends (end(), and one step before the first entry) is one
  // state: incrementing it gives the first entry, decrementing it the last.
  class iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    iterator() noexcept = default;
    iterator(const iterator& o) noexcept { copy_from(o); }
    iterator& operator=(const iterator& o) noexcept {
      copy_from(o);
      return *this;
    }

    reference operator*() const noexcept { return node_->slot(pos_); }
    pointer operator->() const noexcept { return &node_->slot(pos_); }

    iterator& operator++() noexcept {
      if (node_ == nullptr) {
        if (root_ != nullptr) descend_leftmost(root_);
      } else if (node_->leaf) {
        if (++pos_ >= node_->count) climb_forward();
      } else {
        // The successor of an inner entry is the first entry of the subtree to its right.
        push_up(node_, pos_ + 1);
        descend_leftmost(inner(node_)->children[pos_ + 1]);
      }
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }

    iterator& operator--() noexcept {
      if (node_ == nullptr) {
        if (root_ != nullptr) descend_rightmost(root_);
      } else if (node_->leaf) {
        if (pos_ > 0) {
          --pos_;
        } else {
          climb_backward();
        }
      } else {
        // The predecessor of inner entry i is the last entry of child i.
        push_up(node_, pos_);
        descend_rightmost(inner(node_)->children[pos_]);
      }
      return *this;
    }
    iterator operator--(int) noexcept {
      iterator old = *this;
      --*this;
      return old;
    }

    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.node_ == b.node_ && (a.node_ == nullptr || a.pos_ == b.pos_);
    }

   private:
    friend class PersistentMap;
    explicit iterator(const Node* root) noexcept : root_(root) {}

    void copy_from(const iterator& o) noexcept {
      root_ = o.root_;
      node_ = o.node_;
      pos_ = o.pos_;
      depth_ = o.depth_;
      for (int d = 0; d < depth_; ++d) {
        up_nodes_[d] = o.up_nodes_[d];
        up_pos_[d] = o.up_pos_[d];
      }
    }
    void push_up(const Node* n, int child) noexcept {
      // The height limit is checked where the tree grows; telling the compiler spares it from
      // imagining writes outside the arrays.
      if (depth_ < 0 || depth_ >= kMaxHeight) __builtin_unreachable();
      up_nodes_[depth_] = n;
      up_pos_[depth_] = static_cast<std::uint8_t>(child);
      ++depth_;
    }
    void descend_leftmost(const Node* n) noexcept {
      while (!n->leaf) {
        push_up(n, 0);
        n = inner(n)->children[0];
      }
      node_ = n;
      pos_ = 0;
    }
    void descend_rightmost(const Node* n) noexcept {
      while (!n->leaf) {
        push_up(n, n->count);
        n = inner(n)->children[n->count];
      }
      node_ = n;
      pos_ = n->count - 1;
    }
    // Past the last entry of a subtree: the next entry is in the first ancestor that has one to
    // the right of the child we came from.
    void climb_forward() noexcept {
      while (depth_ > 0) {
        --depth_;
        node_ = up_nodes_[depth_];
        pos_ = up_pos_[depth_];
        if (pos_ < node_->count) return;
      }
      node_ = nullptr;
    }
    void climb_backward() noexcept {
      while (depth_ > 0) {
        --depth_;
        int child = up_pos_[depth_];
        if (child > 0) {
          node_ = up_nodes_[depth_];
          pos_ = child - 1;
          return;
        }
      }
      node_ = nullptr;
    }

    const Node* root_ = nullptr;
    const Node* node_ = nullptr;  // holds the current entry; null off the ends
    int pos_ = 0;                 // the current entry's slot in node_
    int depth_ = 0;               // ancestors of node_ on the stack below
    const Node* up_nodes_[kMaxHeight];
    std::uint8_t up_pos_[kMaxHeight];  // the child taken from each ancestor
  };
  using const_iterator = iterator;

  // Walks entries in descending key order; holds the position of the entry it shows.
  class reverse_iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = PersistentMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    reverse_iterator() noexcept = default;
    explicit reverse_iterator(iterator at) noexcept : it_(at) {}

    reference operator*() const noexcept { return *it_; }
    pointer operator->() const noexcept { return &*it_; }
    reverse_iterator& operator++() noexcept {
      --it_;
      return *this;
    }
    reverse_iterator operator++(int) noexcept {
      reverse_iterator old = *this;
      --it_;
      return old;
    }
    reverse_iterator& operator--() noexcept {
      ++it_;
      return *this;
    }
    reverse_iterator operator--(int) noexcept {
      reverse_iterator old = *this;
      ++it_;
      return old;
    }
    // The forward iterator at the same entry (unlike std::reverse_iterator::base()).
    iterator position() const noexcept { return it_; }
    friend bool operator==(const reverse_iterator& a, const reverse_iterator& b) noexcept {
      return a.it_ == b.it_;
    }

   private:
    iterator it_;
  };
  using const_reverse_iterator = reverse_iterator;

  // A pair of iterators usable in a range-for loop.
  template <class It>
  class Range {
   public:
    Range(It first, It last) noexcept : first_(first), last_(last) {}
    It begin() const noexcept { return first_; }
    It end() const noexcept { return last_; }
    bool empty() const noexcept { return first_ == last_; }

   private:
    It first_;
    It last_;
  };

  PersistentMap() = default;
  explicit PersistentMap(const Compare& comp) : comp_(comp) {}
  PersistentMap(std::initializer_list<value_type> entries, const Compare& comp = Compare())
      : comp_(comp) {
    for (const value_type& e : entries) insert(e.first, e.second);
  }
  template <std::input_iterator It>
  PersistentMap(It first, It last, const Compare& comp = Compare()) : comp_(comp) {
    for (; first != last; ++first) insert(first->first, first->second);
  }

  PersistentMap(const PersistentMap& o) noexcept
      : root_(o.root_), size_(o.size_), height_(o.height_), comp_(o.comp_) {
    if (root_ != nullptr) root_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PersistentMap(PersistentMap&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        height_(std::exchange(o.height_, 0)),
        comp_(o.comp_) {}
  PersistentMap& operator=(const PersistentMap& o) noexcept {
    PersistentMap copy(o);
    swap(copy);
    return *this;
  }
  PersistentMap& operator=(PersistentMap&& o) noexcept {
    PersistentMap taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~PersistentMap() {
    if (root_ != nullptr) release(root_);
  }

  void swap(PersistentMap& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(height_, o.height_);
    std::swap(comp_, o.comp_);
  }
  friend void swap(PersistentMap& a, PersistentMap& b) noexcept { a.swap(b); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const Compare& key_comp() const noexcept { return comp_; }

  void clear() noexcept {
    if (root_ != nullptr) release(root_);
    root_ = nullptr;
    size_ = 0;
    height_ = 0;
  }

  // ---- Lookup ----

  // The value under `key`, or nullptr.
  const V* find(const K& key) const { return find_impl(key); }
  template <class Q>
  requires detail::TransparentCompare<Compare>
  const V* find(const Q& key) const { return find_impl(key); }

  bool contains(const K& key) const { return find_impl(key) != nullptr; }
  template <class Q>
  requires detail::TransparentCompare<Compare>
  bool contains(const Q& key) const { return find_impl(key) != nullptr; }

  // The first entry whose key is not less than `key`.
  iterator lower_bound(const K& key) const { return bound_impl<false>(key); }
  template <class Q>
  requires detail::TransparentCompare<Compare> iterator lower_bound(const Q& key)
  const { return bound_impl<false>(key); }
  // The first entry whose key is greater than `key`.
  iterator upper_bound(const K& key) const { return bound_impl<true>(key); }
  template <class Q>
  requires detail::TransparentCompare<Compare> iterator upper_bound(const Q& key)
  const { return bound_impl<true>(key); }

  // The entry with the least / greatest key, or nullptr when empty.
  const value_type* min() const noexcept {
    if (root_ == nullptr) return nullptr;
    const Node* n = root_;
    while (!n->leaf) n = inner(n)->children[0];
    return &n->slot(0);
  }
  const value_type* max() const noexcept {
    if (root_ == nullptr) return nullptr;
    const Node* n = root_;
    while (!n->leaf) n = inner(n)->children[n->count];
    return &n->slot(n->count - 1);
  }

  // ---- Iteration ----

  iterator begin() const noexcept {
    iterator it(root_);
    if (root_ != nullptr) it.descend_leftmost(root_);
    return it;
  }
  iterator end() const noexcept { return iterator(root_); }
  reverse_iterator rbegin() const noexcept { return reverse_iterator(--end()); }
  reverse_iterator rend() const noexcept { return reverse_iterator(end()); }

  // Entries with keys in [lo, hi), ascending / descending. Empty when hi <= lo.
  Range<iterator> range(const K& lo, const K& hi) const {
    if (!comp_(lo, hi)) return Range<iterator>(end(), end());
    return Range<iterator>(lower_bound(lo), lower_bound(hi));
  }
  Range<reverse_iterator> reverse_range(const K& lo, const K& hi) const {
    if (!comp_(lo, hi)) return Range<reverse_iterator>(rend(), rend());
    return reversed(lower_bound(lo), lower_bound(hi));
  }
  // The entries of [first, last) (iterators of this map, first not after last), ascending or
  // descending. With lower_bound/upper_bound/begin/end this covers inclusive, exclusive and
  // open bounds on either side.
  static Range<iterator> subrange(iterator first, iterator last) noexcept {
    return Range<iterator>(first, last);
  }
  static Range<reverse_iterator> reversed(iterator first, iterator last) noexcept {
    if (first == last) return Range<reverse_iterator>(reverse_iterator(), reverse_iterator());
    --first;
    --last;
    return Range<reverse_iterator>(reverse_iterator(last), reverse_iterator(first));
  }

  // ---- Updates ----

  // Adds the entry unless the key is present; returns whether it was added.
  bool insert(K key, V value) { return put(std::move(key), std::move(value), false); }
  bool insert(value_type entry) {
    return put(std::move(entry.first), std::move(entry.second), false);
  }
  // Adds the entry or replaces the value under the key; returns whether the key was new.
  bool insert_or_assign(K key, V value) { return put(std::move(key), std::move(value), true); }

  // Removes the entry under `key`; returns whether there was one.
  bool erase(const K& key) { return erase_impl(key); }
  template <class Q>
  requires detail::TransparentCompare<Compare>
  bool erase(const Q& key) { return erase_impl(key); }

  // The value under `key` for changing in place, or nullptr. Copies the nodes on the key's path
  // that other maps share (even if the caller then changes nothing), so copies of this map keep
  // the old value. Useful for maps of maps: `if (auto* inner = outer.find_mut(k)) inner->...`.
  V* find_mut(const K& key) { return find_mut_impl(key); }
  template <class Q>
  requires detail::TransparentCompare<Compare> V* find_mut(const Q& key) {
    return find_mut_impl(key);
  }

  friend bool operator==(const PersistentMap& a, const PersistentMap& b) requires
      std::equality_comparable<K> && std::equality_comparable<V> {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_) return true;
    return std::equal(a.begin(), a.end(), b.begin());
  }

  // Checks the tree's structure (for tests): key order, entry counts, equal leaf depth, node fill
  // and live counts. Returns false on the first violation.
  bool check_invariants() const {
    if (root_ == nullptr) return size_ == 0 && height_ == 0;
    std::size_t count = 0;
    const value_type* prev = nullptr;
    return check_node(root_, 1, true, true, prev, count) && count == size_;
  }

 private:
  // The nodes visited by an update, root first; `pos` is the child taken, or at the last level
  // the slot concerned.
  struct Path {
    Node* nodes[kMaxHeight];
    int pos[kMaxHeight];
  };

  // Small arithmetic keys are found faster by a scan than by bisection: the scan's branch is
  // predictable and its loads are sequential.
  static constexpr bool kLinearSearch =
      std::is_arithmetic_v<K> &&
      (std::is_same_v<Compare, std::less<K>> || std::is_same_v<Compare, std::less<>> ||
       std::is_same_v<Compare, std::greater<K>> || std::is_same_v<Compare, std::greater<>>);

  template <class Q>
  int lower_index(const Node* n, const Q& key) const {
    if constexpr (kLinearSearch) {
      int i = 0;
      while (i < n->count && comp_(n->slot(i).first, key)) ++i;
      return i;
    }
    int lo = 0;
    int hi = n->count;
    while (lo < hi) {
      int mid = (lo + hi) >> 1;
      if (comp_(n->slot(mid).first, key)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  template <class Q>
  int upper_index(const Node* n, const Q& key) const {
    if constexpr (kLinearSearch) {
      int i = 0;
      while (i < n->count && !comp_(key, n->slot(i).first)) ++i;
      return i;
    }
    int lo = 0;
    int hi = n->count;
    while (lo < hi) {
      int mid = (lo + hi) >> 1;
      if (comp_(key, n->slot(mid).first)) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  }

  template <class Q>
  const V* find_impl(const Q& key) const {
    const Node* n = root_;
    if (n == nullptr) return nullptr;
    for (;;) {
      int i = lower_index(n, key);
      if (i < n->count && !comp_(key, n->slot(i).first)) return &n->slot(i).second;
      if (n->leaf) return nullptr;
      n = inner(n)->children[i];
    }
  }

  template <bool kUpper, class Q>
  iterator bound_impl(const Q& key) const {
    iterator it(root_);
    const Node* n = root_;
    if (n == nullptr) return it;
    for (;;) {
      int i = kUpper ? upper_index(n, key) : lower_index(n, key);
      if (n->leaf || (!kUpper && i < n->count && !comp_(key, n->slot(i).first))) {
        it.node_ = n;
        it.pos_ = i;
        if (i == n->count) it.climb_forward();
        return it;
      }
      it.push_up(n, i);
      n = inner(n)->children[i];
    }
  }

  // ---- Node management ----

  static Node* new_node(bool leaf) {
    Node* n = leaf ? static_cast<Node*>(new Node) : static_cast<Node*>(new Inner);
    n->refs.store(1, std::memory_order_relaxed);
    n->count = 0;
    n->leaf = leaf;
    return n;
  }
  // Frees a node whose entries have been destroyed or moved out; its children are not touched.
  static void free_shell(Node* n) noexcept {
    for (int i = 0; i < n->count; ++i) n->slot(i).~value_type();
    if (n->leaf) {
      delete n;
    } else {
      delete inner(n);
    }
  }
  static void release(Node* n) noexcept {
    // A count of 1 means no other owner exists who could race with us.
    if (n->refs.load(std::memory_order_acquire) != 1 &&
        n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if (!n->leaf) {
      Inner* in = inner(n);
      for (int i = 0; i <= n->count; ++i) release(in->children[i]);
    }
    free_shell(n);
  }
  static Node* clone(const Node* n) {
    Node* c = new_node(n->leaf);
    try {
      for (int i = 0; i < n->count; ++i) {
        ::new (static_cast<void*>(&c->slot(i))) value_type(n->slot(i));
        c->count = static_cast<std::uint8_t>(i + 1);
      }
    } catch (...) {
      free_shell(c);
      throw;
    }
    if (!n->leaf) {
      for (int i = 0; i <= n->count; ++i) {
        Node* child = inner(n)->children[i];
        child->refs.fetch_add(1, std::memory_order_relaxed);
        inner(c)->children[i] = child;
      }
    }
    return c;
  }
  // Makes the node held in `slot` one that this map alone references, copying it if shared.
  // The holder of `slot` must itself be unshared.
  static Node* make_mutable(Node*& slot) {
    if (slot->refs.load(std::memory_order_acquire) != 1) {
      Node* c = clone(slot);
      release(slot);
      slot = c;
    }
    return slot;
  }
  // Makes levels [0, depth] of the path unshared and records them.
  Node* mutable_path(Path& path, int depth) {
    Node** slot = &root_;
    for (int level = 0;; ++level) {
      Node* n = make_mutable(*slot);
      path.nodes[level] = n;
      if (level == depth) return n;
      slot = &inner(n)->children[path.pos[level]];
    }
  }

  static void relocate(value_type* to, value_type* from) noexcept {
    ::new (static_cast<void*>(to)) value_type(std::move(*from));
    from->~value_type();
  }
  // Puts `entry` at slot i of a node with room, and `right` (inner nodes) just after it.
  static void insert_into(Node* n, int i, value_type&& entry, Node* right) noexcept {
    for (int j = n->count; j > i; --j) relocate(&n->slot(j), &n->slot(j - 1));
    ::new (static_cast<void*>(&n->slot(i))) value_type(std::move(entry));
    if (!n->leaf) {
      Node** ch = inner(n)->children;
      for (int j = n->count + 1; j > i + 1; --j) ch[j] = ch[j - 1];
      ch[i + 1] = right;
    }
    ++n->count;
  }
  // Removes slot i of a leaf.
  static void erase_from_leaf(Node* n, int i) noexcept {
    n->slot(i).~value_type();
    for (int j = i; j + 1 < n->count; ++j) relocate(&n->slot(j), &n->slot(j + 1));
    --n->count;
  }

  bool on_right_edge(const Path& path, int level) const noexcept {
    for (int l = 0; l < level; ++l) {
      if (path.pos[l] != path.nodes[l]->count) return false;
    }
    return true;
  }
  bool on_left_edge(const Path& path, int level) const noexcept {
    for (int l = 0; l < level; ++l) {
      if (path.pos[l] != 0) return false;
    }
    return true;
  }

  bool put(K&& key, V&& value, bool assign) {
    if (root_ == nullptr) {
      Node* leaf = new_node(true);
      ::new (static_cast<void*>(&leaf->slot(0))) value_type(std::move(key), std::move(value));
      leaf->count = 1;
      root_ = leaf;
      size_ = 1;
      height_ = 1;
      return true;
    }
    Path path;
    int depth = 0;
    const Node* n = root_;
    for (;;) {
      int i = lower_index(n, key);
      path.pos[depth] = i;
      if (i < n->count && !comp_(key, n->slot(i).first)) {
        if (assign) mutable_path(path, depth)->slot(i).second = std::move(value);
        return false;
      }
      if (n->leaf) break;
      n = inner(n)->children[i];
      ++depth;
    }
    value_type entry(std::move(key), std::move(value));
    mutable_path(path, depth);
    insert_up(path, depth, std::move(entry));
    ++size_;
    return true;
  }

  // Inserts `entry` at the path's bottom, splitting full nodes on the way up.
  void insert_up(Path& path, int level, value_type&& entry) {
    Node* right_child = nullptr;
    for (;;) {
      Node* n = path.nodes[level];
      int i = path.pos[level];
      if (n->count < kNodeSlots) {
        insert_into(n, i, std::move(entry), right_child);
        return;
      }
      // Split around entry m. Appending past the greatest key (or before the least) keeps the
      // old node full and starts the new one nearly empty, so sorted loads fill nodes densely;
      // only nodes on the tree's outer edges can end up below the minimum that way.
      int m = kNodeSlots / 2;
      if (i == kNodeSlots && on_right_edge(path, level)) {
        m = kNodeSlots - 1;
      } else if (i == 0 && on_left_edge(path, level)) {
        m = 0;
      }
      Node* right = new_node(n->leaf);
      for (int j = m + 1; j < kNodeSlots; ++j) relocate(&right->slot(j - m - 1), &n->slot(j));
      right->count = static_cast<std::uint8_t>(kNodeSlots - m - 1);
      if (!n->leaf) {
        for (int j = m + 1; j <= kNodeSlots; ++j) {
          inner(right)->children[j - m - 1] = inner(n)->children[j];
        }
      }
      value_type median(std::move(n->slot(m)));
      n->slot(m).~value_type();
      n->count = static_cast<std::uint8_t>(m);
      if (i <= m) {
        insert_into(n, i, std::move(entry), right_child);
      } else {
        insert_into(right, i - m - 1, std::move(entry), right_child);
      }
      entry = std::move(median);
      right_child = right;
      if (level == 0) {
        QUORVA_CHECK(height_ < kMaxHeight, "persistent map exceeds its height limit");
        Node* root = new_node(false);
        ::new (static_cast<void*>(&root->slot(0))) value_type(std::move(entry));
        root->count = 1;
        inner(root)->children[0] = n;
        inner(root)->children[1] = right;
        root_ = root;
        ++height_;
        return;
      }
      --level;
    }
  }

  template <class Q>
  V* find_mut_impl(const Q& key) {
    if (root_ == nullptr) return nullptr;
    Path path;
    int depth = 0;
    const Node* n = root_;
    for (;;) {
      int i = lower_index(n, key);
      path.pos[depth] = i;
      if (i < n->count && !comp_(key, n->slot(i).first)) {
        return &mutable_path(path, depth)->slot(i).second;
      }
      if (n->leaf) return nullptr;
      n = inner(n)->children[i];
      ++depth;
    }
  }

  template <class Q>
  bool erase_impl(const Q& key) {
    if (root_ == nullptr) return false;
    Path path;
    int depth = 0;
    const Node* found = root_;
    for (;;) {
      int i = lower_index(found, key);
      path.pos[depth] = i;
      if (i < found->count && !comp_(key, found->slot(i).first)) break;
      if (found->leaf) return false;
      found = inner(found)->children[i];
      ++depth;
    }
    Node* n = mutable_path(path, depth);
    int i = path.pos[depth];
    if (n->leaf) {
      erase_from_leaf(n, i);
    } else {
      // Replace the entry by its predecessor, the last entry of child i, and remove that one
      // from its leaf instead.
      Node** slot = &inner(n)->children[i];
      for (;;) {
        Node* c = make_mutable(*slot);
        ++depth;
        path.nodes[depth] = c;
        if (c->leaf) {
          path.pos[depth] = c->count - 1;
          break;
        }
        path.pos[depth] = c->count;
        slot = &inner(c)->children[c->count];
      }
      Node* leaf = path.nodes[depth];
      n->slot(i) = std::move(leaf->slot(leaf->count - 1));
      erase_from_leaf(leaf, leaf->count - 1);
    }
    --size_;
    rebalance(path, depth);
    return true;
  }

  // Restores the fill of the nodes on the path after a removal at `level`.
  void rebalance(Path& path, int level) {
    for (; level > 0; --level) {
      Node* n = path.nodes[level];
      if (n->count >= kMinSlots) break;
      Inner* parent = inner(path.nodes[level - 1]);
      int c = path.pos[level - 1];
      if (c > 0 && parent->children[c - 1]->count > kMinSlots) {
        make_mutable(parent->children[c - 1]);
        rotate_right(parent, c - 1);
        break;
      }
      if (c < parent->count && parent->children[c + 1]->count > kMinSlots) {
        make_mutable(parent->children[c + 1]);
        rotate_left(parent, c);
        break;
      }
      merge(parent, c > 0 ? c - 1 : c);
    }
    if (root_->count == 0) {
      Node* old = root_;
      root_ = old->leaf ? nullptr : inner(old)->children[0];
      --height_;
      free_shell(old);
    }
  }

  // Moves the last entry of child j up into the parent and the parent's entry j down to the
  // front of child j + 1. Both children are unshared.
  static void rotate_right(Inner* parent, int j) noexcept {
    Node* left = parent->children[j];
    Node* right = parent->children[j + 1];
    int lc = left->count;
    insert_into(right, 0, std::move(parent->slot(j)), nullptr);
    if (!right->leaf) {
      // insert_into put the (null) child after slot 0; the borrowed child goes before it.
      Node** ch = inner(right)->children;
      ch[1] = ch[0];
      ch[0] = inner(left)->children[lc];
    }
    parent->slot(j) = std::move(left->slot(lc - 1));
    left->slot(lc - 1).~value_type();
    --left->count;
  }
  // Mirror of rotate_right: child j + 1 lends its first entry to child j.
  static void rotate_left(Inner* parent, int j) noexcept {
    Node* left = parent->children[j];
    Node* right = parent->children[j + 1];
    Node* moved_child = right->leaf ? nullptr : inner(right)->children[0];
    insert_into(left, left->count, std::move(parent->slot(j)), moved_child);
    parent->slot(j) = std::move(right->slot(0));
    if (!right->leaf) {
      Node** ch = inner(right)->children;
      for (int k = 0; k < right->count; ++k) ch[k] = ch[k + 1];
    }
    erase_from_leaf(right, 0);
  }
  // Joins child j, the parent's entry j and child j + 1 into child j.
  static void merge(Inner* parent, int j) {
    Node* left = make_mutable(parent->children[j]);
    Node* right = make_mutable(parent->children[j + 1]);
    int lc = left->count;
    int rc = right->count;
    ::new (static_cast<void*>(&left->slot(lc))) value_type(std::move(parent->slot(j)));
    for (int k = 0; k < rc; ++k) relocate(&left->slot(lc + 1 + k), &right->slot(k));
    if (!left->leaf) {
      for (int k = 0; k <= rc; ++k) inner(left)->children[lc + 1 + k] = inner(right)->children[k];
    }
    left->count = static_cast<std::uint8_t>(lc + 1 + rc);
    right->count = 0;
    free_shell(right);
    // Close the gap in the parent: entry j and child j + 1 go.
    parent->slot(j).~value_type();
    for (int k = j; k + 1 < parent->count; ++k) relocate(&parent->slot(k), &parent->slot(k + 1));
    for (int k = j + 1; k < parent->count; ++k) parent->children[k] = parent->children[k + 1];
    --parent->count;
  }

  bool check_node(const Node* n, int level, bool left_edge, bool right_edge,
                  const value_type*& prev, std::size_t& count) const {
    if (n->refs.load(std::memory_order_relaxed) == 0 || n->count == 0) return false;
    if (n->count > kNodeSlots) return false;
    if (n != root_ && !left_edge && !right_edge && n->count < kMinSlots) return false;
    if (n->leaf != (level == height_)) return false;
    for (int i = 0; i <= n->count; ++i) {
      if (!n->leaf) {
        if (!check_node(inner(n)->children[i], level + 1, left_edge && i == 0,
                        right_edge && i == n->count, prev, count)) {
          return false;
        }
      }
      if (i == n->count) break;
      if (prev != nullptr && !comp_(prev->first, n->slot(i).first)) return false;
      prev = &n->slot(i);
      ++count;
    }
    return true;
  }

  Node* root_ = nullptr;
  size_type size_ = 0;
  int height_ = 0;
  [[no_unique_address]] Compare comp_{};
};

}  // namespace quorva::persistent
