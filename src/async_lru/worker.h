#pragma once
// The worker task of an async cache: the only place where computations run and where values
// enter or leave the cache.
//
// It takes compute requests from the cache's controlled-delay queue while fewer than
// `concurrency` are running (0: no limit), so that under load requests wait in the queue where
// the delay policy applies to them. A request handed out expired is answered with "Item expired
// in queue" without running. A finished computation's values are inserted one by one (each under
// its own short hold of the lock, followed by eviction down to `max_size`), then the result is
// broadcast, then the in-flight entry is removed: a produced key is never neither ready nor in
// flight.
//
// The computations are coroutines started on the worker's own strand, so they run interleaved
// inside the worker task (no task of their own). When the worker is aborted (the last handle of
// its cache was dropped) it cancels them; their waiters then see a closed channel.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async_lru/inner.h"
#include "async_lru/metrics.h"
#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/runtime/codel_queue.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::async_lru {

namespace worker_detail {

// What the worker and the computations it started share. Touched only on the worker's strand.
struct WorkerShared {
  struct Child {
    boost::asio::cancellation_signal signal;
    bool done = false;
  };
  size_t running = 0;
  // Set when the worker is being aborted: computations then end without answering.
  bool aborting = false;
  runtime::Notify slot_freed;
  std::list<Child> children;
};

}  // namespace worker_detail

// Evicts least recently used entries while the cache is over `max_size`, but never one of the
// `keep_newest` most recently used entries: those are what the insertion that called this has
// just stored (a computation's values, each moved to the most recent end as it went in). A value
// larger than the bound on its own is kept that way until a later insertion evicts it like any
// older entry; otherwise each transaction or run that needs it would compute it again. Call with
// `inner.mu` held, after the insertion. Returns whether the kept entries alone exceed the bound.
template <typename T>
bool trim_to_size(typename T::Inner& inner, runtime::Runtime& rt, size_t keep_newest = 1) {
  while (inner.current_size > inner.max_size && inner.lru.size() > keep_newest) {
    auto evicted = inner.lru.pop_lru();
    if (!evicted) QUORVA_PANIC("Over max size, but no more entries");
    auto& entry = evicted->second;
    uint64_t now_size = entry.value->size();
    if (now_size != entry.size) {
      log::warn(kLogTarget, "Value changed size from {} to {} while in the {} cache!", entry.size,
                now_size, inner.label);
    }
    async_lru_log_eviction(inner.label, rt.monotonic_now() - entry.added);
    // The recorded size keeps the sum exact whatever the value says now.
    inner.current_size -= entry.size;
  }
  return inner.current_size > inner.max_size;
}

namespace worker_detail {

// Makes one error value out of whatever a computation threw. Call inside a catch block.
inline std::shared_ptr<const errors::Error> shared_failure() {
  return std::make_shared<const errors::Error>(errors::current_exception_as_error());
}

template <typename T>
runtime::Future<void> run_request(std::shared_ptr<WorkerShared> ws,
                                  std::list<WorkerShared::Child>::iterator self,
                                  std::shared_ptr<typename T::Inner> inner, runtime::RuntimePtr rt,
                                  typename T::ComputeRequest request) {
  std::optional<typename T::ValueMap> produced;
  std::shared_ptr<const errors::Error> failure;
  try {
    auto map = co_await std::move(request.computation);
    produced.emplace(std::move(map));
  } catch (...) {
    failure = shared_failure();
  }
  self->done = true;
  if (!ws->aborting) {
    typename T::Message message;
    if (produced) {
      // All values of one computation go in under one hold of the lock, then the older entries
      // make room for them: a computation never evicts what it produced itself.
      const runtime::Instant added = rt->monotonic_now();
      uint64_t produced_size = 0;
      std::lock_guard lock(inner->mu);
      for (const auto& [key, value] : *produced) {
        uint64_t size = value->size();
        produced_size += size;
        inner->current_size += size;
        auto replaced = inner->lru.put(key, typename T::CacheEntry{size, value, added});
        // A replacement is not an eviction.
        if (replaced) inner->current_size -= replaced->size;
      }
      if (trim_to_size<T>(*inner, *rt, produced->size()) && !produced->empty()) {
        const std::string key = key_debug(produced->begin()->first);
        log::warn(kLogTarget,
                  "Value of key {} ({} bytes{}) is larger than the {} cache's bound of {} bytes; "
                  "it stays cached, older entries were evicted first",
                  key, produced_size,
                  produced->size() == 1
                      ? std::string()
                      : fmt::format(" with {} more computed with it", produced->size() - 1),
                  inner->label, inner->max_size);
      }
      message = std::make_shared<const typename T::ValueMap>(std::move(*produced));
    } else {
      message = std::move(failure);
    }
    // The receiver kept in the in-flight entry guarantees someone listens.
    request.tx.send(std::move(message));
    std::lock_guard lock(inner->mu);
    inner->drop_waiting(request.key);
    log_async_lru_size(inner->label, inner->lru.size(), inner->current_size);
  }
  request.span.end();
  --ws->running;
  ws->slot_freed.notify();
}

template <typename T>
void answer_expired(typename T::Inner& inner, typename T::ComputeRequest request) {
  {
    std::lock_guard lock(inner.mu);
    inner.drop_waiting(request.key);
  }
  request.tx.send(std::make_shared<const errors::Error>(runtime::ExpiredInQueue().to_error()));
  // The computation is dropped without running; its span ends with it.
}

}  // namespace worker_detail

// The body of a cache's worker task. Returns only when the queue's stream ends (every sender
// gone); normally it is aborted instead, when the last handle of its cache is dropped.
template <typename T>
runtime::Future<void> value_generating_worker_thread(
    runtime::RuntimePtr rt, runtime::CoDelQueueReceiver<typename T::ComputeRequest> receiver,
    std::shared_ptr<typename T::Inner> inner, std::string_view label, size_t concurrency) {
  using worker_detail::WorkerShared;
  namespace asio = boost::asio;
  (void)label;  // the task's name; the metrics take it from `inner`
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WorkerShared>();
  try {
    for (;;) {
      while (concurrency != 0 && ws->running >= concurrency) co_await ws->slot_freed.wait();
      auto next = co_await receiver.next();
      if (!next) break;
      if (next->expired) {
        worker_detail::answer_expired<T>(*inner, std::move(next->item));
        continue;
      }
      ++ws->running;
      auto child = ws->children.emplace(ws->children.end());
      asio::co_spawn(
          ex, worker_detail::run_request<T>(ws, child, inner, rt, std::move(next->item)),
          asio::bind_cancellation_slot(child->signal.slot(), [ws, child, ex](std::exception_ptr) {
            // Freed after this completion has fully unwound: the signal holds the child's
            // cancellation state until then.
            asio::post(ex, [ws, child] { ws->children.erase(child); });
          }));
    }
    while (ws->running > 0) co_await ws->slot_freed.wait();
  } catch (...) {
    ws->aborting = true;
    for (auto& c : ws->children) {
      if (!c.done) c.signal.emit(asio::cancellation_type::terminal);
    }
    throw;
  }
  log::warn(kLogTarget, "Worker shut down, shutting down scheduler");
}

}  // namespace quorva::async_lru
