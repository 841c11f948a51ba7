#pragma once
// `ArenaHashMap`: an open-addressing (linear probing) table from byte-string keys to fixed-size
// values, keys and values held in the map's own `MemoryArena`. Each key gets a term id: its
// number in order of first insertion (0, 1, 2, ...), which never changes. Iteration yields keys
// in first-insertion order whatever resizes happened. The table doubles when it would become more
// than a third full. Keys are at most 65,535 bytes; a longer key is refused with an error.
//
// Record in the arena: key length (u16 little-endian), the key, the value.
// Single-threaded.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumivar/stacker/memory_arena.h"
#include "lumivar/stacker/murmurhash2.h"

namespace quorva::lumivar {

inline constexpr size_t kMaxKeyLen = 65535;

class ArenaHashMap {
 public:
  // `table_size` > 0: the table gets the largest power of two not above it.
  explicit ArenaHashMap(size_t table_size);

  // `update(value, exists)` changes the key's value in place: a zero-initialized value on the
  // key's first sight (exists false), else the stored one. Returns the key's term id. V must be
  // trivially copyable.
  template <typename V, typename F>
  uint64_t mutate_or_create(std::span<const uint8_t> key, F&& update) {
    return mutate_or_create_hashed<V>(key, hash_of(key), std::forward<F>(update));
  }

  static uint32_t hash_of(std::span<const uint8_t> key) { return murmurhash2(key.data(), key.size()); }
  // Hints that a key of hash `h` comes soon: its first bucket, then (once that is in cache) its
  // record, are fetched ahead, so that the misses of a batch of keys overlap.
  void prefetch_bucket(uint32_t h) const { __builtin_prefetch(&table_[(h + 1) & mask_]); }
  void prefetch_record(uint32_t h) const {
    const Bucket& b = table_[(h + 1) & mask_];
    if (b.kv_addr != kNullAddr && b.hash == h) __builtin_prefetch(arena_.ptr(b.kv_addr));
  }

  // The value of a key of hash `h` and length `key_len` when its first bucket holds one, or null.
  // The key bytes are not compared: a hint only, but always some stored key's whole value.
  const uint8_t* peek_value(uint32_t h, size_t key_len) const {
    const Bucket& b = table_[(h + 1) & mask_];
    if (b.kv_addr == kNullAddr || b.hash != h) return nullptr;
    const uint8_t* p = arena_.ptr(b.kv_addr);
    uint16_t stored_len;
    std::memcpy(&stored_len, p, 2);
    if (stored_len != key_len) return nullptr;
    return p + 2 + key_len;
  }

  // `mutate_or_create` with the key's hash already computed (`hash_of`).
  template <typename V, typename F>
  uint64_t mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t h, F&& update) {
    if (key.size() > kMaxKeyLen) refuse_key(key.size());
    if (table_.size() < 3 * occupied_.size()) resize();
    uint32_t probe = h;
    while (true) {
      probe = (probe + 1) & mask_;
      Bucket& b = table_[probe];
      if (b.kv_addr == kNullAddr) {
        V value{};
        update(value, false);
        const uint32_t key_len = static_cast<uint32_t>(key.size());
        const Addr rec = arena_.allocate_space(2 + key_len + static_cast<uint32_t>(sizeof(V)));
        uint8_t* p = arena_.ptr(rec);
        const uint16_t l16 = static_cast<uint16_t>(key_len);
        std::memcpy(p, &l16, 2);
        if (key_len) std::memcpy(p + 2, key.data(), key_len);
        std::memcpy(p + 2 + key_len, &value, sizeof(V));
        occupied_.push_back(probe);
        b = Bucket{len_, rec, h};
        return len_++;
      }
      if (b.hash == h) {
        uint8_t* p = arena_.ptr(b.kv_addr);
        uint16_t stored_len;
        std::memcpy(&stored_len, p, 2);
        if (stored_len == key.size() && (key.empty() || std::memcmp(p + 2, key.data(), key.size()) == 0)) {
          // Records sit at any byte offset: the value is copied out and back, a fixed-size copy.
          V value;
          std::memcpy(&value, p + 2 + stored_len, sizeof(V));
          update(value, true);
          std::memcpy(p + 2 + stored_len, &value, sizeof(V));
          return b.term_id;
        }
      }
    }
  }

  template <typename V>
  V read_value(Addr value_addr) const {
    return arena_.read<V>(value_addr);
  }

  // f(key bytes, value address, term id) for every key in first-insertion order.
  template <typename F>
  void for_each(F&& f) const {
    for (uint32_t idx : occupied_) {
      const Bucket& b = table_[idx];
      const uint8_t* p = arena_.ptr(b.kv_addr);
      uint16_t key_len;
      std::memcpy(&key_len, p, 2);
      f(std::span<const uint8_t>(p + 2, key_len), static_cast<Addr>(b.kv_addr + 2 + key_len), b.term_id);
    }
  }

  uint64_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  size_t table_len() const { return table_.size(); }
  size_t mem_usage() const { return arena_.mem_usage() + table_.capacity() * sizeof(Bucket) + occupied_.capacity() * 4; }

 private:
  struct Bucket {
    uint64_t term_id = 0;
    Addr kv_addr = kNullAddr;
    uint32_t hash = 0;
  };
  static_assert(sizeof(Bucket) == 16);

  [[noreturn]] static void refuse_key(size_t len);
  void resize();

  MemoryArena arena_;
  std::vector<Bucket> table_;
  uint32_t mask_;
  std::vector<uint32_t> occupied_;
  uint64_t len_ = 0;
};

}  // namespace quorva::lumivar
