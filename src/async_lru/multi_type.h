#pragma once
// MultiTypeAsyncLru: one AsyncLru (one size budget, one queue, one worker, one metric label)
// shared by cached objects of several key and value types.
//
// Keys are stored type-erased (`BaseLruKey`): keys of different types are never equal and hash
// differently even with equal contents, so kinds never see each other's entries, but they
// compete for the same `max_size`. Values are stored as shared `BaseLruValue`s and turned back
// into their own type on the way out; a key type used with two value types gives "MultiTypeAsyncLru
// error: cached value was wrong type" (the entry stays cached).
#include <absl/hash/hash.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>

#include "async_lru/async_lru.h"

namespace quorva::async_lru {

// The interface of erased keys. Implementations usually derive from `LruKey<Self>`.
class BaseLruKey {
 public:
  virtual ~BaseLruKey() = default;
  virtual std::type_index type_id() const = 0;
  // The debug form, for log events.
  virtual std::string fmt() const = 0;
  // True only for a key of the same concrete type with equal content.
  virtual bool eq(const BaseLruKey& other) const = 0;
  // Consistent with `eq`: hashes the type identity, then the fields.
  virtual uint64_t key_hash() const = 0;
  virtual std::unique_ptr<BaseLruKey> box_clone() const = 0;
};

// The interface of erased values: a type identity and a size (SizedValue).
class BaseLruValue {
 public:
  virtual ~BaseLruValue() = default;
  virtual std::type_index type_id() const { return typeid(*this); }
  virtual uint64_t size() const = 0;
};

// Implements BaseLruKey for `Self`, which must be copyable, equality-comparable, hashable by
// absl::Hash, and have a debug form (see key_debug).
template <typename Self>
class LruKey : public BaseLruKey {
 public:
  std::type_index type_id() const override { return typeid(Self); }
  std::string fmt() const override { return key_debug(self()); }
  bool eq(const BaseLruKey& other) const override {
    if (other.type_id() != type_id()) return false;
    return self() == static_cast<const Self&>(other);
  }
  uint64_t key_hash() const override {
    return absl::Hash<std::tuple<std::type_index, const Self&>>{}(
        std::tuple<std::type_index, const Self&>(typeid(Self), self()));
  }
  std::unique_ptr<BaseLruKey> box_clone() const override { return std::make_unique<Self>(self()); }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// A boxed erased key with value semantics: copies box_clone, equality is `eq`, the hash is
// `key_hash`.
class ErasedKey {
 public:
  explicit ErasedKey(std::unique_ptr<BaseLruKey> key) : key_(std::move(key)) {}
  ErasedKey(const ErasedKey& o) : key_(o.key_->box_clone()) {}
  ErasedKey(ErasedKey&&) noexcept = default;
  ErasedKey& operator=(const ErasedKey& o) {
    if (this != &o) key_ = o.key_->box_clone();
    return *this;
  }
  ErasedKey& operator=(ErasedKey&&) noexcept = default;

  const BaseLruKey& get() const { return *key_; }
  std::string debug_string() const { return key_->fmt(); }

  friend bool operator==(const ErasedKey& a, const ErasedKey& b) { return a.key_->eq(*b.key_); }
  template <typename H>
  friend H AbslHashValue(H h, const ErasedKey& k) {
    return H::combine(std::move(h), k.key_->key_hash());
  }

 private:
  std::unique_ptr<BaseLruKey> key_;
};

class MultiTypeAsyncLru {
 public:
  using Inner = AsyncLru<ErasedKey, BaseLruValue>;

  MultiTypeAsyncLru(runtime::RuntimePtr rt, uint64_t max_size, size_t concurrency,
                    size_t queue_capacity, std::string_view label)
      : lru_(std::move(rt), max_size, concurrency, queue_capacity, label) {}

  // The value of `key`, computed on a miss by the future `value_generator()` returns: a `V` or a
  // shared pointer to one (kept as that same reference).
  template <typename K, typename F, typename V = detail::PointeeOf<detail::GeneratedType<F>>>
    requires std::is_base_of_v<BaseLruKey, K> && std::is_base_of_v<BaseLruValue, V>
  runtime::Future<std::shared_ptr<const V>> get(K key, F value_generator) {
    ErasedKey erased(std::make_unique<K>(std::move(key)));
    // Built apart from the co_await: g++ 12 destroys a capturing lambda made inside a co_await
    // expression twice.
    auto pending = lru_.get_and_prepopulate(
        erased, erased, [erased, gen = std::move(value_generator)]() mutable {
          return single_value<detail::GeneratedType<F>>(erased, gen());
        });
    std::shared_ptr<const BaseLruValue> value = co_await std::move(pending);
    auto typed = std::dynamic_pointer_cast<const V>(value);
    if (!typed) throw errors::Error("MultiTypeAsyncLru error: cached value was wrong type");
    co_return typed;
  }

  const Inner& inner() const { return lru_; }

 private:
  template <typename X>
  static runtime::Future<Inner::ValueMap> single_value(ErasedKey key, runtime::Future<X> computation) {
    X value = co_await std::move(computation);
    Inner::ValueMap map;
    map.emplace(std::move(key), detail::to_shared<BaseLruValue>(std::move(value)));
    co_return map;
  }

  Inner lru_;
};

}  // namespace quorva::async_lru
