#pragma once
// LruMap: a hash map that also keeps its entries in recency order, so that the least recently
// used one can be removed in constant time.
//
// Entries live in the nodes of an absl::node_hash_map (their addresses are stable), and a doubly
// linked list threaded through those nodes keeps the order: `get` and `put` move an entry to the
// most recent end, `pop_lru` takes from the other. There is no entry limit: the owner decides
// when to remove (the async cache bounds by the sum of its values' sizes, not their number).
//
// Not synchronised: the owner guards it.
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace quorva::async_lru {

template <typename K, typename V, typename Hash = absl::Hash<K>, typename Eq = std::equal_to<K>>
class LruMap {
  struct Slot;
  using Map = absl::node_hash_map<K, Slot, Hash, Eq>;
  using Node = typename Map::value_type;  // std::pair<const K, Slot>

  struct Slot {
    explicit Slot(V v) : value(std::move(v)) {}
    V value;
    Node* newer = nullptr;
    Node* older = nullptr;
  };

 public:
  LruMap() = default;
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  // The value of `key`, made the most recently used; null when absent.
  template <typename Q>
  V* get(const Q& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    touch(&*it);
    return &it->second.value;
  }

  // The value of `key` without changing the order; null when absent.
  template <typename Q>
  const V* peek(const Q& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second.value;
  }

  template <typename Q>
  bool contains(const Q& key) const {
    return map_.contains(key);
  }

  // Inserts or replaces the value of `key` as the most recently used entry; returns the value it
  // replaced, if any.
  std::optional<V> put(K key, V value) {
    auto [it, inserted] = map_.try_emplace(std::move(key), std::move(value));
    Node* node = &*it;
    if (inserted) {
      link_newest(node);
      return std::nullopt;
    }
    std::optional<V> old(std::exchange(node->second.value, std::move(value)));
    touch(node);
    return old;
  }

  // Removes and returns the least recently used entry; none when empty.
  std::optional<std::pair<K, V>> pop_lru() {
    if (oldest_ == nullptr) return std::nullopt;
    Node* node = oldest_;
    unlink(node);
    auto handle = map_.extract(map_.find(node->first));
    return std::make_optional<std::pair<K, V>>(std::move(handle.key()),
                                               std::move(handle.mapped().value));
  }

  // Removes `key`; returns its value when it was present.
  template <typename Q>
  std::optional<V> remove(const Q& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    unlink(&*it);
    std::optional<V> out(std::move(it->second.value));
    map_.erase(it);
    return out;
  }

  // Visits the entries from the least to the most recently used: f(const K&, const V&).
  template <typename F>
  void for_each_oldest_first(F&& f) const {
    for (const Node* n = oldest_; n != nullptr; n = n->second.newer) f(n->first, n->second.value);
  }

 private:
  void link_newest(Node* node) {
    node->second.older = newest_;
    node->second.newer = nullptr;
    if (newest_ != nullptr) newest_->second.newer = node;
    newest_ = node;
    if (oldest_ == nullptr) oldest_ = node;
  }
  void unlink(Node* node) {
    Slot& s = node->second;
    if (s.older != nullptr) s.older->second.newer = s.newer;
    else oldest_ = s.newer;
    if (s.newer != nullptr) s.newer->second.older = s.older;
    else newest_ = s.older;
    s.older = s.newer = nullptr;
  }
  void touch(Node* node) {
    if (node == newest_) return;
    unlink(node);
    link_newest(node);
  }

  Map map_;
  Node* newest_ = nullptr;
  Node* oldest_ = nullptr;
};

}  // namespace quorva::async_lru
