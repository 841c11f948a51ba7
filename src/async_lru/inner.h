#pragma once
// The state of one async cache that its handles and its worker share: the entries, the compute
// requests in flight and the queue that feeds the worker. See async_lru.h for the contract.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "async_lru/broadcast.h"
#include "async_lru/lru_map.h"
#include "base/error/error.h"
#include "base/text/quote.h"
#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"

namespace quorva::async_lru {

inline constexpr std::string_view kLogTarget = "async_lru";

// The contract of cached values: their weight in the cache's size units. Read once when a value
// is inserted; the worker reads it again at eviction only to warn about a value whose size
// changed while it was cached.
template <typename V>
concept SizedValue = requires(const V& v) {
  { v.size() } -> std::convertible_to<uint64_t>;
};

// The debug form of a key, for log events: `debug_string()` when the key has one, quoted text for
// strings, the fmt form otherwise.
template <typename K>
std::string key_debug(const K& key) {
  if constexpr (requires { { key.debug_string() } -> std::convertible_to<std::string>; }) {
    return key.debug_string();
  } else if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return text::debug_quote(std::string_view(key));
  } else if constexpr (fmt::is_formattable<K>::value) {
    return fmt::format("{}", key);
  } else {
    return "<key>";
  }
}

// A receive on a result broadcast found its sender gone without a message (the worker ended).
class ChannelClosed final : public errors::ErrorObjectBase<ChannelClosed> {
 public:
  std::string display() const override { return "channel closed"; }
};

// The type parameters of one cache, gathered so that the worker and the handle name them once.
template <typename K, typename V, typename P, typename KHash, typename PHash>
struct CacheTypes {
  using Key = K;
  using Value = V;
  using InFlightKey = P;
  using ValuePtr = std::shared_ptr<const V>;
  // What a computation produces: keys with their shared values.
  using ValueMap = absl::flat_hash_map<K, ValuePtr, KHash>;
  // The one message of a result broadcast.
  using Message = std::variant<std::shared_ptr<const ValueMap>, std::shared_ptr<const errors::Error>>;
  using Receiver = BroadcastReceiver<Message>;
  using Sender = BroadcastSender<Message>;

  // One ready entry.
  struct CacheEntry {
    uint64_t size = 0;
    ValuePtr value;
    runtime::Instant added;
  };

  // One item of the cache's queue.
  struct ComputeRequest {
    P key;
    runtime::Future<ValueMap> computation;
    // Ends when the computation finishes or is dropped.
    common::tracing::Span span;
    Sender tx;
  };

  // Guarded by `mu`.
  struct Inner {
    Inner(std::string_view label, runtime::CoDelQueueSender<ComputeRequest> sender, uint64_t max_size)
        : label(label), sender(std::move(sender)), max_size(max_size) {}

    // Removes the in-flight entry of `key`, dropping the receiver kept there. Call with `mu` held.
    void drop_waiting(const P& key) { in_progress.erase(key); }

    std::mutex mu;
    LruMap<K, CacheEntry, KHash> lru;
    std::string_view label;
    runtime::CoDelQueueSender<ComputeRequest> sender;
    absl::flat_hash_map<P, Receiver, PHash> in_progress;
    // The sum of the recorded sizes of the entries of `lru`.
    uint64_t current_size = 0;
    // Outside the worker's insertion step, current_size <= max_size unless the values of the
    // latest computation alone exceed it (they are kept, see trim_to_size in worker.h).
    uint64_t max_size;
  };
};

}  // namespace quorva::async_lru
