#pragma once
// AsyncLru: a named, size-bounded, single-flight cache from keys to shared immutable values, for
// values that are expensive to produce and read concurrently by many requests.
//
// A request that misses hands the cache a generator (a function returning the computation of the
// value). The cache queues that computation once per in-flight key; every concurrent request for
// the same in-flight key waits for that single result. Computations run on the cache's worker task
// (worker.h), at most `concurrency` at once, behind a controlled-delay queue of `queue_capacity`:
// under overload a request fails at once ("Queue full") or when its deadline passes in the queue
// ("Item expired in queue") instead of waiting without bound. Errors are never cached.
//
// Type parameters: the key `K` (hashable by `KHash`, equality-comparable, copyable, with a debug
// form, see `key_debug`), the value `V` (a `SizedValue`), and the in-flight key `P` (hashable by
// `PHash`), `K` unless the owner merges computations under another key (`get_and_prepopulate`).
//
// Handles are cheap copies that share everything. Dropping the last one aborts the worker: queued
// and running computations die with it, and whoever still waits on one sees "channel closed".
// A handle must outlive the gets started through it.
//
// g++ 12: a lambda that captures a coroutine parameter and is written inside a co_await
// expression is destroyed twice. Build the get's future as a local, then await it:
//   auto pending = cache.get(key, [arg] { return load(arg); });
//   auto value = co_await std::move(pending);
//
// Locking: one mutex per cache, held only for short synchronous steps, never while a generator
// is built or a computation runs, and never across a wait. The broadcast channels' own locks are
// taken under it, never the other way round.
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "async_lru/broadcast.h"
#include "async_lru/inner.h"
#include "async_lru/metrics.h"
#include "async_lru/worker.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"

namespace quorva::async_lru {

namespace detail {

template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

// The result type of the future a generator returns.
template <typename F>
using GeneratedType = typename std::invoke_result_t<F&>::value_type;

// `X` itself, or what it points to when it is a shared pointer (without const).
template <typename X>
struct Pointee {
  using type = X;
};
template <typename X>
struct Pointee<std::shared_ptr<X>> {
  using type = std::remove_const_t<X>;
};
template <typename X>
using PointeeOf = typename Pointee<X>::type;

// A value handed back by a computation, as a shared reference to a `V`: a shared reference is
// kept as it is, a plain value moves into a new allocation.
template <typename V, typename X>
std::shared_ptr<const V> to_shared(X&& x) {
  using D = std::decay_t<X>;
  if constexpr (IsSharedPtr<D>::value) {
    return std::shared_ptr<const V>(std::forward<X>(x));
  } else {
    return std::shared_ptr<const V>(std::make_shared<const D>(std::forward<X>(x)));
  }
}

}  // namespace detail

template <typename K, typename V, typename P = K, typename KHash = absl::Hash<K>,
          typename PHash = absl::Hash<P>>
  requires SizedValue<V>
class AsyncLru {
 public:
  using Types = CacheTypes<K, V, P, KHash, PHash>;
  using ValuePtr = typename Types::ValuePtr;
  using ValueMap = typename Types::ValueMap;
  using Message = typename Types::Message;
  using Receiver = typename Types::Receiver;

  // The outcome of the synchronous step of a get.
  struct Status {
    enum class Kind { Ready, Waiting, Kickoff };
    Kind kind;
    // Ready: the value.
    ValuePtr value;
    // Waiting, and Kickoff when the request was queued: the computation's result broadcast.
    std::optional<Receiver> receiver;
    // Kickoff when the request could not be queued: why.
    std::optional<errors::Error> error;

    // "Ready", "Waiting" or "Kickoff".
    std::string_view display() const {
      switch (kind) {
        case Kind::Ready:
          return "Ready";
        case Kind::Waiting:
          return "Waiting";
        case Kind::Kickoff:
          return "Kickoff";
      }
      return "";
    }
  };

  // Creates the cache and spawns its worker as a task named `label` (static text). The queue's
  // expirations come from CODEL_QUEUE_IDLE_EXPIRATION_MILLIS and
  // CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS.
  AsyncLru(runtime::RuntimePtr rt, uint64_t max_size, size_t concurrency, size_t queue_capacity,
           std::string_view label)
      : shared_(std::make_shared<Shared>()) {
    auto [sender, receiver] =
        runtime::make_codel_queue<typename Types::ComputeRequest>(rt, queue_capacity);
    shared_->rt = rt;
    shared_->label = label;
    shared_->inner = std::make_shared<typename Types::Inner>(label, std::move(sender), max_size);
    shared_->worker = rt->spawn(label, value_generating_worker_thread<Types>(
                                           rt, std::move(receiver), shared_->inner, label,
                                           concurrency));
  }

  // The value of `key`. On a miss, `value_generator()` (called at most once, outside the lock)
  // builds the computation, a future of `V` or of a shared pointer to one; it runs only when this
  // request is the one that queues it.
  template <typename F>
  runtime::Future<ValuePtr> get(K key, F value_generator) {
    static_assert(std::is_same_v<K, P>, "get merges computations by the key itself");
    // The generator moves into the coroutine's frame: `get` returns before it runs.
    return get_impl(std::move(key), std::nullopt,
                    [gen = std::move(value_generator)](const K& k) mutable {
                      return single_value<detail::GeneratedType<F>>(k, gen());
                    });
  }

  // As `get`, but the computation (a future of `ValueMap`) yields many keys at once and runs once
  // per in-flight key: requests for different keys that share `in_flight_key` share it, and each
  // takes its own key from the result ("Value generator did not produce requested key" when it is
  // not there). Every pair produced is cached.
  template <typename F>
  runtime::Future<ValuePtr> get_and_prepopulate(K key, P in_flight_key, F value_generator) {
    return get_impl(std::move(key), std::make_optional(std::move(in_flight_key)),
                    [gen = std::move(value_generator)](const K&) mutable { return gen(); });
  }

  // The synchronous step of a get, in this fixed order: look up (a hit returns Ready without
  // building anything); build the computation without the lock; look up again (Ready, the
  // computation is dropped); join a computation in flight for `in_flight_key` (Waiting); else
  // queue this one (Kickoff with a receiver, or with "Queue full" and nothing left in flight).
  template <typename Build>
  Status get_sync(const K& key, const P& in_flight_key, Build&& build) {
    auto& inner = *shared_->inner;
    {
      std::lock_guard lock(inner.mu);
      if (auto* entry = inner.lru.get(key)) return Status{Status::Kind::Ready, entry->value, {}, {}};
    }
    runtime::Future<ValueMap> computation = std::forward<Build>(build)();
    std::lock_guard lock(inner.mu);
    if (auto* entry = inner.lru.get(key)) return Status{Status::Kind::Ready, entry->value, {}, {}};
    if (auto it = inner.in_progress.find(in_flight_key); it != inner.in_progress.end()) {
      return Status{Status::Kind::Waiting, nullptr, it->second.clone(), {}};
    }
    auto span = common::tracing::Span::enter_with_local_parent("async_lru_compute_value");
    auto [tx, rx] = make_broadcast<Message>();
    std::optional<Receiver> kept(rx.clone());
    if (!inner.sender.try_send(typename Types::ComputeRequest{in_flight_key, std::move(computation),
                                                              std::move(span), std::move(tx)})) {
      return Status{Status::Kind::Kickoff, nullptr, std::nullopt,
                    runtime::QueueFull().to_error()};
    }
    inner.in_progress.insert_or_assign(in_flight_key, std::move(*kept));
    return Status{Status::Kind::Kickoff, nullptr, std::move(rx), {}};
  }

  // Awaits one computation's result and takes `key` out of it. Each waiter gets its own copy of
  // a failure (same message, same metadata).
  static runtime::Future<ValuePtr> wait_for_value(const K& key, Receiver receiver) {
    auto span = common::tracing::Span::enter_with_local_parent("wait_for_value");
    auto received = co_await receiver.recv();
    if (auto* err = std::get_if<RecvError>(&received)) {
      if (*err == RecvError::Closed) throw errors::Error(ChannelClosed());
      throw errors::Error("channel lagged");
    }
    auto& message = std::get<Message>(received);
    if (auto* failure = std::get_if<std::shared_ptr<const errors::Error>>(&message)) {
      errors::Error copy(**failure);
      failure->reset();
      throw copy;
    }
    const auto& map = *std::get<std::shared_ptr<const ValueMap>>(message);
    if (log::enabled(log::Level::debug, kLogTarget)) {
      log::emit(log::Level::debug, kLogTarget,
                fmt::format("Finished waiting on another task to fetch key {}", key_debug(key)));
    }
    auto it = map.find(key);
    if (it == map.end()) throw errors::Error("Value generator did not produce requested key");
    co_return it->second;
  }

  // The value of `key` when it is ready, made recently used and counted as a hit like a get's;
  // null otherwise, with nothing queued or counted. For callers that have a cheaper path than
  // awaiting `get` when the value is at hand.
  ValuePtr get_if_ready(const K& key) {
    ValuePtr value;
    {
      std::lock_guard lock(shared_->inner->mu);
      if (auto* entry = shared_->inner->lru.get(key)) value = entry->value;
    }
    if (value) log_async_lru_cache_hit(shared_->label);
    return value;
  }

  std::string_view label() const { return shared_->label; }

  // Introspection (tests, diagnostics).
  uint64_t current_size() const {
    std::lock_guard lock(shared_->inner->mu);
    return shared_->inner->current_size;
  }
  size_t num_entries() const {
    std::lock_guard lock(shared_->inner->mu);
    return shared_->inner->lru.size();
  }
  size_t num_in_flight() const {
    std::lock_guard lock(shared_->inner->mu);
    return shared_->inner->in_progress.size();
  }
  // Whether `key` is ready, without making it recently used.
  bool contains(const K& key) const {
    std::lock_guard lock(shared_->inner->mu);
    return shared_->inner->lru.contains(key);
  }

 private:
  struct Shared {
    runtime::RuntimePtr rt;
    std::string_view label;
    std::shared_ptr<typename Types::Inner> inner;
    // Destroyed with the last handle, which aborts the worker.
    std::unique_ptr<runtime::SpawnHandle> worker;
  };

  template <typename X>
  static runtime::Future<ValueMap> single_value(K key, runtime::Future<X> computation) {
    X value = co_await std::move(computation);
    ValueMap map;
    map.emplace(std::move(key), detail::to_shared<V>(std::move(value)));
    co_return map;
  }

  // The common body of `get` and `get_and_prepopulate`; the in-flight key is `key` when none is
  // given. `make(key)` builds the computation.
  template <typename Make>
  runtime::Future<ValuePtr> get_impl(K key, std::optional<P> in_flight_key, Make make) {
    std::string_view label = shared_->label;
    auto get_timer = async_lru_get_timer(label);
    auto build = [&] { return make(key); };
    Status status = [&] {
      if constexpr (std::is_same_v<K, P>) {
        return get_sync(key, in_flight_key ? *in_flight_key : key, build);
      } else {
        return get_sync(key, *in_flight_key, build);
      }
    }();
    if (log::enabled(log::Level::debug, kLogTarget)) {
      log::emit(log::Level::debug, kLogTarget,
                fmt::format("Getting key {} with status {}", key_debug(key), status.display()));
    }
    ValuePtr result;
    std::exception_ptr failure;
    switch (status.kind) {
      case Status::Kind::Ready:
        log_async_lru_cache_hit(label);
        result = std::move(status.value);
        break;
      case Status::Kind::Waiting:
        log_async_lru_cache_waiting(label);
        try {
          auto waiting = wait_for_value(key, std::move(*status.receiver));
          result = co_await std::move(waiting);
        } catch (const errors::Error&) {
          failure = std::current_exception();
        }
        break;
      case Status::Kind::Kickoff:
        log_async_lru_cache_miss(label);
        if (status.error) {
          failure = std::make_exception_ptr(std::move(*status.error));
          break;
        }
        {
          // Dropped unfinished on failure or cancellation: it then records "error".
          auto compute_timer = async_lru_compute_timer(label);
          try {
            auto waiting = wait_for_value(key, std::move(*status.receiver));
            result = co_await std::move(waiting);
            compute_timer.finish();
          } catch (const errors::Error&) {
            failure = std::current_exception();
          }
        }
        break;
    }
    // A cancelled get never gets here (the cancellation propagates as an exception that is not an
    // `Error`), so its timer records "canceled".
    get_timer.finish(failure == nullptr);
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quorva::async_lru
