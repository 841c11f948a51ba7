#pragma once
// A concurrent cache bounded by total weight, with per-key atomic decisions.
//
// Each entry has a weight (given by the weight function when it is stored); when the weight of a
// shard exceeds its share of the capacity, its least recently used entries are evicted. Every
// removal is reported to the removal listener with its cause: `Explicit` (the program removed
// it), `Replaced` (a new value was stored under the same key), `Size` (evicted for capacity) or
// `Expired` (never produced here: entries do not expire).
//
// `compute` runs a decision function on the key's current entry and applies its decision (leave
// it, put a new value, remove the entry) with no other `compute` or `remove` of the same key in
// between. The decision function runs under the shard's lock: it must not call into this cache.
// The listener runs after the lock is released, on the thread whose operation caused the
// removal, so it may take locks of its own (and may call into the cache).
//
// Lock order: a shard's mutex is taken alone or before any lock the decision function takes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "indexing/cache/shard_hash.h"

namespace quorva::indexing {

enum class RemovalCause { Expired, Explicit, Replaced, Size };

// What a `compute` did.
enum class ComputeResult { StillAbsent, Unchanged, Inserted, Replaced, Removed };

template <class V>
struct CacheDecision {
  enum class Kind { Keep, Put, Remove };
  Kind kind = Kind::Keep;
  std::optional<V> value;

  static CacheDecision keep() { return {}; }
  static CacheDecision put(V v) { return {Kind::Put, std::move(v)}; }
  static CacheDecision remove() { return {Kind::Remove, std::nullopt}; }
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class AtomicCache {
 public:
  using Weigher = std::function<uint32_t(const K&, const V&)>;
  using Listener = std::function<void(const K&, const V&, RemovalCause)>;
  using Decision = CacheDecision<V>;

  // `capacity` total weight, spread evenly over `shards` shards (at least one).
  AtomicCache(uint64_t capacity, size_t shards, Weigher weigher, Listener listener)
      : shards_(shards == 0 ? 1 : shards),
        shard_capacity_(capacity / shards_.size()),
        weigher_(std::move(weigher)),
        listener_(std::move(listener)) {}

  AtomicCache(const AtomicCache&) = delete;
  AtomicCache& operator=(const AtomicCache&) = delete;

  // The value under `key` (a copy), marking it recently used.
  std::optional<V> get(const K& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    return it->second->value;
  }

  bool contains(const K& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mu);
    return s.map.contains(key);
  }

  // `decide(const V* current)` (null when absent) returns a `Decision`.
  template <class F>
  ComputeResult compute(const K& key, F&& decide) {
    std::vector<Removal> removed;
    ComputeResult result = ComputeResult::StillAbsent;
    {
      Shard& s = shard(key);
      std::lock_guard lock(s.mu);
      auto it = s.map.find(key);
      const V* current = it == s.map.end() ? nullptr : &it->second->value;
      Decision d = std::forward<F>(decide)(current);
      switch (d.kind) {
        case Decision::Kind::Keep:
          result = current == nullptr ? ComputeResult::StillAbsent : ComputeResult::Unchanged;
          break;
        case Decision::Kind::Remove:
          if (current == nullptr) {
            result = ComputeResult::StillAbsent;
          } else {
            removed.push_back(unlink(s, it, RemovalCause::Explicit));
            result = ComputeResult::Removed;
          }
          break;
        case Decision::Kind::Put: {
          uint32_t w = weigher_(key, *d.value);
          if (current == nullptr) {
            s.lru.push_front(Node{key, std::move(*d.value), w});
            s.map.emplace(key, s.lru.begin());
            result = ComputeResult::Inserted;
          } else {
            Node& n = *it->second;
            removed.push_back(Removal{n.key, std::move(n.value), RemovalCause::Replaced});
            n.value = std::move(*d.value);
            adjust(s, -static_cast<int64_t>(n.weight));
            n.weight = w;
            s.lru.splice(s.lru.begin(), s.lru, it->second);
            result = ComputeResult::Replaced;
          }
          adjust(s, w);
          evict(s, removed);
          break;
        }
      }
    }
    notify(removed);
    return result;
  }

  ComputeResult remove(const K& key) {
    return compute(key, [](const V*) { return Decision::remove(); });
  }

  // The total weight of the stored entries.
  uint64_t weighted_size() const noexcept { return total_.load(std::memory_order_relaxed); }
  size_t entry_count() {
    size_t n = 0;
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

 private:
  struct Node {
    K key;
    V value;
    uint32_t weight;
  };
  using List = std::list<Node>;
  struct Shard {
    // First in any lock order: the decision function may take other locks under it; the
    // listener runs after it is released.
    std::mutex mu;
    List lru;  // most recently used first
    absl::flat_hash_map<K, typename List::iterator, Hash, Eq> map;
    uint64_t weight = 0;
  };
  struct Removal {
    K key;
    V value;
    RemovalCause cause;
  };

  // The hash's bits are mixed before picking a shard, so that the keys of one shard do not all
  // share the low bits the shard's own hash table relies on.
  Shard& shard(const K& key) { return shards_[spread_hash(Hash()(key)) % shards_.size()]; }

  void adjust(Shard& s, int64_t delta) {
    s.weight = static_cast<uint64_t>(static_cast<int64_t>(s.weight) + delta);
    if (delta >= 0) {
      total_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    } else {
      total_.fetch_sub(static_cast<uint64_t>(-delta), std::memory_order_relaxed);
    }
  }

  Removal unlink(Shard& s,
                 typename absl::flat_hash_map<K, typename List::iterator, Hash, Eq>::iterator it,
                 RemovalCause cause) {
    typename List::iterator node = it->second;
    s.map.erase(it);
    adjust(s, -static_cast<int64_t>(node->weight));
    Removal r{std::move(node->key), std::move(node->value), cause};
    s.lru.erase(node);
    return r;
  }

  void evict(Shard& s, std::vector<Removal>& removed) {
    while (s.weight > shard_capacity_ && !s.lru.empty()) {
      auto it = s.map.find(s.lru.back().key);
      removed.push_back(unlink(s, it, RemovalCause::Size));
    }
  }

  void notify(std::vector<Removal>& removed) {
    if (!listener_) return;
    for (Removal& r : removed) listener_(r.key, r.value, r.cause);
  }

  std::vector<Shard> shards_;
  uint64_t shard_capacity_;
  Weigher weigher_;
  Listener listener_;
  std::atomic<uint64_t> total_{0};
};

}  // namespace quorva::indexing
