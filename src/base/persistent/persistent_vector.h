#pragma once
// PersistentVector: a sequence whose copies share structure.
//
// Elements live in a 32-way trie of immutable, reference-counted nodes plus a "tail" leaf that
// holds the last 1 to 32 elements. Copying takes two references (root and tail), so it costs the
// same at any size; a copy never sees later updates of the vector it was copied from, nor the
// other way round. Indexing and `set` walk log32(n) levels; push_back and pop_back mostly touch
// only the tail. Nodes that this vector alone references (count 1) are changed in place, so a
// run of updates on an unshared vector copies nothing; after a copy only the first update of
// each path pays for copies.
//
// Threads: node counts are atomic, so a vector value may be copied, read and destroyed from
// several threads at once; writers update their own copy. Any update invalidates the vector's
// iterators and the references it handed out; a copy's stay valid.
//
// An index out of range is a broken invariant (the process stops); `get` is the checked lookup.
#include <algorithm>
#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "base/error/panic.h"

namespace quorva::persistent {

template <class T>
class PersistentVector {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements must move without throwing");

  static constexpr unsigned kBits = 5;
  static constexpr std::size_t kWidth = std::size_t{1} << kBits;
  static constexpr std::size_t kMask = kWidth - 1;

  struct Node {
    std::atomic<std::uint32_t> refs;
    std::uint32_t count;  // leaves: elements constructed in [0, count)
  };
  struct Leaf : Node {
    alignas(T) unsigned char raw[sizeof(T) * kWidth];
    T* items() noexcept { return std::launder(reinterpret_cast<T*>(raw)); }
    const T* items() const noexcept { return std::launder(reinterpret_cast<const T*>(raw)); }
  };
  // Children past the last one in use are null.
  struct Inner : Node {
    Node* children[kWidth];
  };

  static Leaf* leaf(Node* n) noexcept { return static_cast<Leaf*>(n); }
  static const Leaf* leaf(const Node* n) noexcept { return static_cast<const Leaf*>(n); }
  static Inner* inner(Node* n) noexcept { return static_cast<Inner*>(n); }
  static const Inner* inner(const Node* n) noexcept { return static_cast<const Inner*>(n); }

 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const T&;
  using const_reference = const T&;

  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() noexcept = default;

    reference operator*() const noexcept {
      // Remember the leaf so that a walk touches the trie once per 32 elements.
      if (block_ == nullptr || index_ - block_start_ >= kWidth) {
        block_ = vec_->leaf_for(index_)->items();
        block_start_ = index_ & ~kMask;
      }
      return block_[index_ - block_start_];
    }
    pointer operator->() const noexcept { return &**this; }
    reference operator[](difference_type n) const noexcept { return *(*this + n); }

    iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++index_;
      return old;
    }
    iterator& operator--() noexcept {
      --index_;
      return *this;
    }
    iterator operator--(int) noexcept {
      iterator old = *this;
      --index_;
      return old;
    }
    iterator& operator+=(difference_type n) noexcept {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    iterator& operator-=(difference_type n) noexcept {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend iterator operator+(iterator it, difference_type n) noexcept { return it += n; }
    friend iterator operator+(difference_type n, iterator it) noexcept { return it += n; }
    friend iterator operator-(iterator it, difference_type n) noexcept { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
      return static_cast<difference_type>(a.index_ - b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend std::strong_ordering operator<=>(const iterator& a, const iterator& b) noexcept {
      return a.index_ <=> b.index_;
    }

   private:
    friend class PersistentVector;
    iterator(const PersistentVector* vec, std::size_t index) noexcept : vec_(vec), index_(index) {}

    const PersistentVector* vec_ = nullptr;
    std::size_t index_ = 0;
    mutable const T* block_ = nullptr;
    mutable std::size_t block_start_ = 0;
  };
  using const_iterator = iterator;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = reverse_iterator;

  PersistentVector() = default;
  PersistentVector(std::initializer_list<T> items) {
    for (const T& item : items) push_back(item);
  }
  template <std::input_iterator It>
  PersistentVector(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  PersistentVector(const PersistentVector& o) noexcept
      : root_(o.root_), tail_(o.tail_), size_(o.size_), shift_(o.shift_) {
    if (root_ != nullptr) root_->refs.fetch_add(1, std::memory_order_relaxed);
    if (tail_ != nullptr) tail_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  PersistentVector(PersistentVector&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)),
        tail_(std::exchange(o.tail_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        shift_(std::exchange(o.shift_, kBits)) {}
  PersistentVector& operator=(const PersistentVector& o) noexcept {
    PersistentVector copy(o);
    swap(copy);
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& o) noexcept {
    PersistentVector taken(std::move(o));
    swap(taken);
    return *this;
  }
  ~PersistentVector() { clear(); }

  void swap(PersistentVector& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
  }
  friend void swap(PersistentVector& a, PersistentVector& b) noexcept { a.swap(b); }

  size_type size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  void clear() noexcept {
    if (root_ != nullptr) release(root_, shift_);
    if (tail_ != nullptr) release(tail_, 0);
    root_ = nullptr;
    tail_ = nullptr;
    size_ = 0;
    shift_ = kBits;
  }

  const T& operator[](size_type i) const noexcept {
    QUORVA_CHECK(i < size_, "persistent vector index out of range");
    return leaf_for(i)->items()[i & kMask];
  }
  // The element at i, or nullptr when i is out of range.
  const T* get(size_type i) const noexcept {
    if (i >= size_) return nullptr;
    return &leaf_for(i)->items()[i & kMask];
  }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  iterator begin() const noexcept { return iterator(this, 0); }
  iterator end() const noexcept { return iterator(this, size_); }
  reverse_iterator rbegin() const noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() const noexcept { return reverse_iterator(begin()); }

  void push_back(T item) {
    std::size_t tail_start = tail_offset();
    if (size_ - tail_start < kWidth) {
      if (tail_ == nullptr) {
        tail_ = new_leaf();
      } else {
        make_mutable(tail_, 0);
      }
      Leaf* t = leaf(tail_);
      ::new (static_cast<void*>(&t->items()[t->count])) T(std::move(item));
      ++t->count;
      ++size_;
      return;
    }
    // The tail is full: it moves into the trie and a new tail starts.
    Node* fresh = new_leaf();
    ::new (static_cast<void*>(leaf(fresh)->items())) T(std::move(item));
    fresh->count = 1;
    Node* full = tail_;
    if (root_ == nullptr) {
      root_ = new_inner();
      inner(root_)->children[0] = full;
      shift_ = kBits;
    } else if ((size_ >> kBits) > (std::size_t{1} << shift_)) {
      // The trie is full at this height: grow a level.
      Node* root = new_inner();
      inner(root)->children[0] = root_;
      inner(root)->children[1] = new_path(shift_, full);
      root_ = root;
      shift_ += kBits;
    } else {
      push_tail(root_, shift_, full);
    }
    tail_ = fresh;
    ++size_;
  }

  void pop_back() {
    QUORVA_CHECK(size_ > 0, "pop_back on an empty persistent vector");
    if (size_ == 1) {
      clear();
      return;
    }
    std::size_t tail_start = tail_offset();
    if (size_ - tail_start > 1) {
      make_mutable(tail_, 0);
      Leaf* t = leaf(tail_);
      --t->count;
      t->items()[t->count].~T();
      --size_;
      return;
    }
    // The tail's only element goes; the trie's last leaf becomes the tail.
    Node* new_tail = const_cast<Leaf*>(leaf_for(size_ - 2));
    new_tail->refs.fetch_add(1, std::memory_order_relaxed);
    pop_tail(root_, shift_, size_ - 2);
    if (root_ == nullptr) {
      shift_ = kBits;
    } else if (shift_ > kBits && inner(root_)->children[1] == nullptr) {
      Node* child = inner(root_)->children[0];
      child->refs.fetch_add(1, std::memory_order_relaxed);
      release(root_, shift_);
      root_ = child;
      shift_ -= kBits;
    }
    release(tail_, 0);
    tail_ = new_tail;
    --size_;
  }

  // Write access to the element at i; copies the nodes on its path that other vectors share, so
  // the change is seen by this vector only. The reference is valid until the next update.
  T& mutable_at(size_type i) {
    QUORVA_CHECK(i < size_, "persistent vector index out of range");
    Node** slot = &tail_;
    if (i < tail_offset()) {
      slot = &root_;
      for (unsigned level = shift_; level > 0; level -= kBits) {
        make_mutable(*slot, level);
        slot = &inner(*slot)->children[(i >> level) & kMask];
      }
    }
    make_mutable(*slot, 0);
    return leaf(*slot)->items()[i & kMask];
  }

  // Replaces the element at i; copies the nodes on its path that other vectors share.
  void set(size_type i, T item) { mutable_at(i) = std::move(item); }

  friend bool operator==(const PersistentVector& a,
                         const PersistentVector& b) requires std::equality_comparable<T> {
    if (a.size_ != b.size_) return false;
    if (a.root_ == b.root_ && a.tail_ == b.tail_) return true;
    return std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::size_t tail_offset() const noexcept {
    return size_ < kWidth ? 0 : ((size_ - 1) >> kBits) << kBits;
  }

  const Leaf* leaf_for(std::size_t i) const noexcept {
    if (i >= tail_offset()) return leaf(tail_);
    const Node* n = root_;
    for (unsigned level = shift_; level > 0; level -= kBits) {
      n = inner(n)->children[(i >> level) & kMask];
    }
    return leaf(n);
  }

  static Node* new_leaf() {
    Leaf* n = new Leaf;
    n->refs.store(1, std::memory_order_relaxed);
    n->count = 0;
    return n;
  }
  static Node* new_inner() {
    Inner* n = new Inner;
    n->refs.store(1, std::memory_order_relaxed);
    n->count = 0;
    std::fill(std::begin(n->children), std::end(n->children), nullptr);
    return n;
  }
  // `level` is 0 for leaves, else the shift of the node's children index.
  static void release(Node* n, unsigned level) noexcept {
    if (n->refs.load(std::memory_order_acquire) != 1 &&
        n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if (level == 0) {
      Leaf* l = leaf(n);
      for (std::uint32_t k = 0; k < l->count; ++k) l->items()[k].~T();
      delete l;
      return;
    }
    Inner* in = inner(n);
    for (Node* child : in->children) {
      if (child == nullptr) break;
      release(child, level - kBits);
    }
    delete in;
  }
  static Node* clone(const Node* n, unsigned level) {
    if (level == 0) {
      Node* c = new_leaf();
      const Leaf* from = leaf(n);
      Leaf* to = leaf(c);
      try {
        for (; to->count < from->count; ++to->count) {
          ::new (static_cast<void*>(&to->items()[to->count])) T(from->items()[to->count]);
        }
      } catch (...) {
        release(c, 0);
        throw;
      }
      return c;
    }
    Node* c = new_inner();
    for (std::size_t k = 0; k < kWidth; ++k) {
      Node* child = inner(n)->children[k];
      if (child == nullptr) break;
      child->refs.fetch_add(1, std::memory_order_relaxed);
      inner(c)->children[k] = child;
    }
    return c;
  }
  // Makes the node held in `slot` one that this vector alone references, copying it if shared.
  static void make_mutable(Node*& slot, unsigned level) {
    if (slot->refs.load(std::memory_order_acquire) != 1) {
      Node* c = clone(slot, level);
      release(slot, level);
      slot = c;
    }
  }

  // A chain of single-child inner nodes from `level` down to `leaf_node`.
  static Node* new_path(unsigned level, Node* leaf_node) {
    if (level == 0) return leaf_node;
    Node* n = new_inner();
    inner(n)->children[0] = new_path(level - kBits, leaf_node);
    return n;
  }

  // Hangs the full tail (elements [size_ - 32, size_)) into the trie below `slot`.
  void push_tail(Node*& slot, unsigned level, Node* full) {
    make_mutable(slot, level);
    Inner* n = inner(slot);
    std::size_t sub = ((size_ - 1) >> level) & kMask;
    if (level == kBits) {
      n->children[sub] = full;
    } else if (n->children[sub] != nullptr) {
      push_tail(n->children[sub], level - kBits, full);
    } else {
      n->children[sub] = new_path(level - kBits, full);
    }
  }

  // Removes the leaf holding element `last` (the trie's last leaf) from the subtree in `slot`;
  // the slot becomes null when that leaf was the subtree's only one.
  void pop_tail(Node*& slot, unsigned level, std::size_t last) {
    std::size_t leaf_in_subtree = (last >> kBits) & ((std::size_t{1} << level) - 1);
    if (leaf_in_subtree == 0) {
      release(slot, level);
      slot = nullptr;
      return;
    }
    make_mutable(slot, level);
    Inner* n = inner(slot);
    std::size_t sub = (last >> level) & kMask;
    if (level == kBits) {
      release(n->children[sub], 0);
      n->children[sub] = nullptr;
    } else {
      pop_tail(n->children[sub], level - kBits, last);
    }
  }

  Node* root_ = nullptr;  // the trie, holding elements [0, tail_offset()); null when empty
  Node* tail_ = nullptr;  // elements [tail_offset(), size_); null when the vector is empty
  std::size_t size_ = 0;
  unsigned shift_ = kBits;  // index shift of the root's children
};

}  // namespace quorva::persistent
