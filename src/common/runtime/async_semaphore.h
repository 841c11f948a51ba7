#pragma once
// A fair (first come, first served) counting semaphore for tasks. A waiter that gives up (its
// task is cancelled, or its timed wait runs out) leaves the queue; a permit handed to it at that
// very moment goes on to the next waiter, so no permit is ever lost.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : permits_(permits) {}
  // Waits for one permit without a time limit. Cancellation throws operation_aborted.
  Future<void> acquire();
  // Waits for one permit for at most `timeout` on `rt`'s clock: true when the permit is held.
  // A permit granted at the moment the time runs out is kept (the grant is checked first).
  Future<bool> acquire_for(Runtime& rt, Duration timeout);
  // A permit if one is free and nobody is waiting.
  bool try_acquire();
  void release();
  size_t available() const;
  // Waiters in the queue (diagnostics and tests).
  size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<AsyncEvent> event = AsyncEvent::make();
    bool granted = false;
  };
  // Takes a free permit when nobody waits; otherwise queues and returns the waiter.
  std::shared_ptr<Waiter> take_or_enqueue();
  // Under the lock: whether the waiter got its permit; if not it leaves the queue.
  bool settle_abandoned(const std::shared_ptr<Waiter>& waiter, bool keep_grant);
  void release_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  size_t permits_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quorva::runtime
