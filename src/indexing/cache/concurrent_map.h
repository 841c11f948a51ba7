#pragma once
// A hash map split into shards, each behind its own read-write lock, for state that many threads
// read and a few update (the shared index cache's registry of cached intervals).
//
// Callers work on a shard's map inside `with_read` / `with_write`, which hold that shard's lock
// for the call. Lock order: one shard of one map at a time, or (for maps nested in maps) the
// outer map's shard before any shard of the inner map; never two shards of one map except
// through `empty`, which takes them in index order.
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "indexing/cache/shard_hash.h"

namespace quorva::indexing {

template <class K, class V, class Hash = std::hash<K>>
class ConcurrentMap {
 public:
  using Map = absl::flat_hash_map<K, V, Hash>;

  explicit ConcurrentMap(size_t shards = 16) : shards_(shards == 0 ? 1 : shards) {}
  ConcurrentMap(const ConcurrentMap&) = delete;
  ConcurrentMap& operator=(const ConcurrentMap&) = delete;

  // A copy of the value under `key`.
  std::optional<V> get(const K& key) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // `f(const Map&)` under the read lock of `key`'s shard.
  template <class F>
  decltype(auto) with_read(const K& key, F&& f) const {
    const Shard& s = shard(key);
    std::shared_lock lock(s.mu);
    return std::forward<F>(f)(static_cast<const Map&>(s.map));
  }

  // `f(Map&)` under the write lock of `key`'s shard.
  template <class F>
  decltype(auto) with_write(const K& key, F&& f) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.map);
  }

  // Removes and returns the value under `key`.
  std::optional<V> remove(const K& key) {
    Shard& s = shard(key);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Whether every shard is empty, each tested under its read lock (in shard order).
  bool empty() const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      if (!s.map.empty()) return false;
    }
    return true;
  }

  // Every (key, value), copied shard by shard.
  std::vector<std::pair<K, V>> snapshot() const {
    std::vector<std::pair<K, V>> out;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) out.emplace_back(k, v);
    }
    return out;
  }

 private:
  struct Shard {
    // An outer map's shard before an inner map's; see the header comment.
    mutable std::shared_mutex mu;
    Map map;
  };
  Shard& shard(const K& key) { return shards_[spread_hash(Hash()(key)) % shards_.size()]; }
  const Shard& shard(const K& key) const {
    return shards_[spread_hash(Hash()(key)) % shards_.size()];
  }

  std::vector<Shard> shards_;
};

}  // namespace quorva::indexing
