#pragma once
// Heap-size accounting: how many heap bytes a record owns beyond its own inline size, so that
// memory budgets can be enforced without asking the allocator. The numbers are estimates defined
// by fixed rules; capacities (not lengths) are counted wherever a buffer can hold more than it
// uses.
//
// `heap_size_of(x)` applies the rules:
//   - a type with a member `heap_size()`: that;
//   - integers, floats, booleans, enums: 0;
//   - std::string: its capacity when the text is on the heap; 0 for a short text kept inside the
//     string object itself (it owns no heap bytes);
//   - std::optional: 0 when empty, else the value's;
//   - std::vector: `estimate_vec_size`;
//   - json::Value: 0 for scalars, the capacity for strings, `estimate_vec_size` for arrays and
//     the JSON map estimate for objects;
//   - anything else: an ADL-found `heap_size(const T&)` in the type's namespace.
//
// `WithHeapSize` wraps a vector, deque or ordered map and keeps the sum of its elements' heap
// sizes in a counter, so its own `heap_size()` costs no walk. Every change goes through the
// wrapper. All arithmetic is checked: a sum beyond 64 bits or a counter below zero can only come
// from a broken invariant and ends the process (never a wrapped number).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/panic.h"
#include "base/json/json.h"

namespace quorva::value {

namespace heap_detail {

inline uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r;
  QUORVA_CHECK(!__builtin_add_overflow(a, b, &r), "heap size sum overflows 64 bits");
  return r;
}
inline uint64_t sub(uint64_t a, uint64_t b) {
  QUORVA_CHECK(b <= a, "heap size counter would go below zero");
  return a - b;
}
inline uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r;
  QUORVA_CHECK(!__builtin_mul_overflow(a, b, &r), "heap size product overflows 64 bits");
  return r;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

}  // namespace heap_detail

template <class T>
uint64_t heap_size_of(const T& v);

inline uint64_t string_heap_size(const std::string& s) {
  const char* p = s.data();
  const auto* self = reinterpret_cast<const char*>(&s);
  bool in_object = p >= self && p < self + sizeof(std::string);
  return in_object ? 0 : s.capacity();
}

// capacity × inline element size + the elements' heap sizes.
template <class T, class A>
uint64_t estimate_vec_size(const std::vector<T, A>& v) {
  uint64_t total = heap_detail::mul(v.capacity(), sizeof(T));
  for (const auto& e : v) total = heap_detail::add(total, heap_size_of(e));
  return total;
}

// The JSON tree rule.
uint64_t json_heap_size(const json::Value& v);
// The table part of a JSON object of `entries` members: (n × 8 ÷ 7) index words + n entries.
uint64_t json_map_table_size(uint64_t entries);

template <class T>
uint64_t heap_size_of(const T& v) {
  if constexpr (requires { { v.heap_size() } -> std::convertible_to<uint64_t>; }) {
    return v.heap_size();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_heap_size(v);
  } else if constexpr (heap_detail::IsOptional<T>::value) {
    return v ? heap_size_of(*v) : 0;
  } else if constexpr (heap_detail::IsVector<T>::value) {
    return estimate_vec_size(v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json_heap_size(v);
  } else {
    return heap_size(v);  // found by argument-dependent lookup
  }
}

// The sum of the elements' heap sizes (for a map: of every key and every value).
template <class C>
uint64_t elements_heap_size(const C& c) {
  uint64_t total = 0;
  for (const auto& e : c) {
    if constexpr (requires { e.first; e.second; }) {
      total = heap_detail::add(total, heap_size_of(e.first));
      total = heap_detail::add(total, heap_size_of(e.second));
    } else {
      total = heap_detail::add(total, heap_size_of(e));
    }
  }
  return total;
}

// The node estimate of an ordered map of `entries` entries, charged as a B-tree with up to 11
// entries per node: the largest complete tree of fan-out 12 within the count at the internal node
// size, the rest in leaf-size nodes.
uint64_t btree_node_estimate(uint64_t entries, uint64_t leaf_size, uint64_t internal_size);

template <class K, class V>
constexpr uint64_t btree_leaf_size() {
  // A parent link, the index in the parent, the entry count, and room for 11 keys and 11 values.
  return sizeof(void*) + 2 * sizeof(uint16_t) + 11 * sizeof(K) + 11 * sizeof(V);
}
template <class K, class V>
constexpr uint64_t btree_internal_size() {
  return btree_leaf_size<K, V>() + 12 * sizeof(void*);
}

template <class C>
class WithHeapSize;

template <class C>
std::ostream& print_elements(std::ostream& os, const C& c) {
  os << '[';
  bool first = true;
  for (const auto& e : c) {
    if (!first) os << ", ";
    first = false;
    if constexpr (requires { e.first; e.second; }) {
      os << e.first << ": " << e.second;
    } else {
      os << e;
    }
  }
  return os << ']';
}

// A vector with the exact heap size of its elements kept beside it.
template <class T>
class WithHeapSize<std::vector<T>> {
 public:
  WithHeapSize() = default;
  explicit WithHeapSize(std::vector<T> v) : items_(std::move(v)), elements_(::quorva::value::elements_heap_size(items_)) {}
  template <class It>
  static WithHeapSize from_iter(It first, It last) { return WithHeapSize(std::vector<T>(first, last)); }
  // A clone recounts: the copy may hold fewer heap bytes than the source.
  WithHeapSize(const WithHeapSize& o) : items_(o.items_), elements_(::quorva::value::elements_heap_size(items_)) {}
  WithHeapSize& operator=(const WithHeapSize& o) {
    if (this != &o) *this = WithHeapSize(o);
    return *this;
  }
  WithHeapSize(WithHeapSize&&) noexcept = default;
  WithHeapSize& operator=(WithHeapSize&&) noexcept = default;

  void push(T e) {
    elements_ = heap_detail::add(elements_, heap_size_of(e));
    items_.push_back(std::move(e));
  }
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    T e = std::move(items_.back());
    items_.pop_back();
    elements_ = heap_detail::sub(elements_, heap_size_of(e));
    return e;
  }
  // Pushes the other's elements one by one (its counter is not reused).
  void extend(WithHeapSize other) {
    for (auto& e : other.items_) push(std::move(e));
  }

  const std::vector<T>& get() const noexcept { return items_; }
  const std::vector<T>& operator*() const noexcept { return items_; }
  const std::vector<T>* operator->() const noexcept { return &items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  std::vector<T> into_inner() && { return std::move(items_); }

  uint64_t elements_heap_size() const noexcept { return elements_; }
  uint64_t heap_size() const {
    return heap_detail::add(heap_detail::mul(items_.capacity(), sizeof(T)), elements_);
  }

  friend bool operator==(const WithHeapSize& a, const WithHeapSize& b) { return a.items_ == b.items_; }
  friend std::ostream& operator<<(std::ostream& os, const WithHeapSize& w) {
    return print_elements(os, w.items_);
  }

 private:
  std::vector<T> items_;
  uint64_t elements_ = 0;
};

// A double-ended queue (appended at the back, taken from the front) with its elements' heap size.
template <class T>
class WithHeapSize<std::deque<T>> {
 public:
  WithHeapSize() = default;
  explicit WithHeapSize(std::deque<T> d) : items_(std::move(d)), elements_(::quorva::value::elements_heap_size(items_)) {}
  WithHeapSize(const WithHeapSize& o) : items_(o.items_), elements_(::quorva::value::elements_heap_size(items_)) {}
  WithHeapSize& operator=(const WithHeapSize& o) {
    if (this != &o) *this = WithHeapSize(o);
    return *this;
  }
  WithHeapSize(WithHeapSize&&) noexcept = default;
  WithHeapSize& operator=(WithHeapSize&&) noexcept = default;

  void push_back(T e) {
    elements_ = heap_detail::add(elements_, heap_size_of(e));
    items_.push_back(std::move(e));
  }
  std::optional<T> pop_front() {
    if (items_.empty()) return std::nullopt;
    T e = std::move(items_.front());
    items_.pop_front();
    elements_ = heap_detail::sub(elements_, heap_size_of(e));
    return e;
  }

  const std::deque<T>& get() const noexcept { return items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  uint64_t elements_heap_size() const noexcept { return elements_; }
  // A deque has no single capacity; its slots in use are charged at the element size.
  uint64_t heap_size() const {
    return heap_detail::add(heap_detail::mul(items_.size(), sizeof(T)), elements_);
  }

  friend std::ostream& operator<<(std::ostream& os, const WithHeapSize& w) {
    return print_elements(os, w.items_);
  }

 private:
  std::deque<T> items_;
  uint64_t elements_ = 0;
};

template <class K, class V, class Cmp>
class WrappedCursorMut;

// An ordered map with the exact heap size of its keys and values kept beside it.
template <class K, class V, class Cmp>
class WithHeapSize<std::map<K, V, Cmp>> {
 public:
  using Map = std::map<K, V, Cmp>;

  WithHeapSize() = default;
  explicit WithHeapSize(Map m) : items_(std::move(m)), elements_(::quorva::value::elements_heap_size(items_)) {}
  // Of items with equal keys the last one stays.
  template <class It>
  static WithHeapSize from_iter(It first, It last) {
    Map m;
    for (; first != last; ++first) m.insert_or_assign(first->first, first->second);
    return WithHeapSize(std::move(m));
  }
  WithHeapSize(const WithHeapSize& o) : items_(o.items_), elements_(::quorva::value::elements_heap_size(items_)) {}
  WithHeapSize& operator=(const WithHeapSize& o) {
    if (this != &o) *this = WithHeapSize(o);
    return *this;
  }
  WithHeapSize(WithHeapSize&&) noexcept = default;
  WithHeapSize& operator=(WithHeapSize&&) noexcept = default;

  // Puts the entry in; returns the replaced value (the map keeps its existing key then).
  std::optional<V> insert(K key, V value) {
    elements_ = heap_detail::add(elements_, heap_size_of(value));
    auto it = items_.find(key);
    if (it != items_.end()) {
      V old = std::exchange(it->second, std::move(value));
      elements_ = heap_detail::sub(elements_, heap_size_of(old));
      return old;
    }
    elements_ = heap_detail::add(elements_, heap_size_of(key));
    items_.emplace(std::move(key), std::move(value));
    return std::nullopt;
  }

  template <class Q>
  std::optional<std::pair<K, V>> remove(const Q& key) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    auto node = items_.extract(it);
    elements_ = heap_detail::sub(elements_, heap_size_of(node.key()));
    elements_ = heap_detail::sub(elements_, heap_size_of(node.mapped()));
    return std::make_pair(std::move(node.key()), std::move(node.mapped()));
  }

  // Runs `f` on the value under `key` (a pointer, null when absent) and recounts that value.
  template <class Q, class F>
  decltype(auto) mutate(const Q& key, F&& f) {
    auto it = items_.find(key);
    if (it == items_.end()) return std::forward<F>(f)(static_cast<V*>(nullptr));
    return mutate_at(it, std::forward<F>(f));
  }

  // As `mutate`, inserting `make_default()` first (uncounted until `f` has run) when absent.
  template <class D, class F>
  decltype(auto) mutate_entry_or_insert_with(K key, D&& make_default, F&& f) {
    auto it = items_.find(key);
    if (it != items_.end()) return mutate_at(it, std::forward<F>(f));
    elements_ = heap_detail::add(elements_, heap_size_of(key));
    it = items_.emplace(std::move(key), std::forward<D>(make_default)()).first;
    return run_and_count(it, std::forward<F>(f));
  }

  const Map& get() const noexcept { return items_; }
  const Map& operator*() const noexcept { return items_; }
  const Map* operator->() const noexcept { return &items_; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }
  size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  template <class Q>
  const V* find(const Q& key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second;
  }

  // A cursor placed before the first entry not less than `key` (or at the end).
  template <class Q>
  WrappedCursorMut<K, V, Cmp> lower_bound_mut(const Q& key) {
    return WrappedCursorMut<K, V, Cmp>(*this, items_.lower_bound(key));
  }

  uint64_t elements_heap_size() const noexcept { return elements_; }
  uint64_t heap_size() const {
    return heap_detail::add(btree_node_estimate(items_.size(), btree_leaf_size<K, V>(),
                                                btree_internal_size<K, V>()),
                            elements_);
  }

  friend bool operator==(const WithHeapSize& a, const WithHeapSize& b) { return a.items_ == b.items_; }
  friend std::ostream& operator<<(std::ostream& os, const WithHeapSize& w) {
    return print_elements(os, w.items_);
  }

 private:
  friend class WrappedCursorMut<K, V, Cmp>;

  template <class F>
  decltype(auto) mutate_at(typename Map::iterator it, F&& f) {
    elements_ = heap_detail::sub(elements_, heap_size_of(it->second));
    return run_and_count(it, std::forward<F>(f));
  }
  template <class F>
  decltype(auto) run_and_count(typename Map::iterator it, F&& f) {
    using R = decltype(std::forward<F>(f)(&it->second));
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)(&it->second);
      elements_ = heap_detail::add(elements_, heap_size_of(it->second));
    } else {
      R r = std::forward<F>(f)(&it->second);
      elements_ = heap_detail::add(elements_, heap_size_of(it->second));
      return r;
    }
  }

  Map items_;
  uint64_t elements_ = 0;
};

// A mutable cursor over a wrapped ordered map: it stands between two entries (before `next`),
// and entries removed or inserted through it adjust the wrapper's counter.
template <class K, class V, class Cmp>
class WrappedCursorMut {
 public:
  using Wrapper = WithHeapSize<std::map<K, V, Cmp>>;
  using Iterator = typename std::map<K, V, Cmp>::iterator;

  WrappedCursorMut(Wrapper& w, Iterator next) : w_(w), next_(next) {}

  // The entry just after the cursor, or null at the end.
  const std::pair<const K, V>* peek_next() const {
    return next_ == w_.items_.end() ? nullptr : &*next_;
  }
  // Moves past the next entry; false at the end.
  bool move_next() {
    if (next_ == w_.items_.end()) return false;
    ++next_;
    return true;
  }
  // Removes the entry just before the cursor.
  std::optional<std::pair<K, V>> remove_prev() {
    if (next_ == w_.items_.begin()) return std::nullopt;
    auto node = w_.items_.extract(std::prev(next_));
    w_.elements_ = heap_detail::sub(w_.elements_, heap_size_of(node.key()));
    w_.elements_ = heap_detail::sub(w_.elements_, heap_size_of(node.mapped()));
    return std::make_pair(std::move(node.key()), std::move(node.mapped()));
  }
  // Inserts an entry just before the cursor; the key must sort between the entries around the
  // cursor and not be present (false, nothing changed, otherwise).
  bool insert_before(K key, V value) {
    auto& m = w_.items_;
    const auto& cmp = m.key_comp();
    if (next_ != m.end() && !cmp(key, next_->first)) return false;
    if (next_ != m.begin() && !cmp(std::prev(next_)->first, key)) return false;
    uint64_t added = heap_detail::add(heap_size_of(key), heap_size_of(value));
    m.emplace_hint(next_, std::move(key), std::move(value));
    w_.elements_ = heap_detail::add(w_.elements_, added);
    return true;
  }

 private:
  Wrapper& w_;
  Iterator next_;
};

}  // namespace quorva::value
