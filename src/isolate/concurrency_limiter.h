#pragma once
// The pool-wide limit on isolate workers running JavaScript at once. A request holds a
// `ConcurrencyPermit` while its worker executes script; while the request waits on host work the
// permit is suspended (its slot freed) and taken back, ahead of new work, before script resumes.
//
// Acquirers of high priority (reacquisitions and nested calls) are preferred: a new acquirer of
// either priority may take a slot only while active permits plus waiting high-priority acquirers
// stay below the limit, so a freed slot is held back for a waiting high-priority acquirer. Each
// priority waits in its own first-in-first-out wake-up queue, which stores one wake-up when a
// release finds it empty.
//
// The limiter also records which client holds each permit, so that hold times are reported per
// client (`log_concurrency_permit_used`) and permits held for long are warned about (`go_log`).
//
// Locking: one mutex guards the slots, the waiting count and both wake-up queues; it is held for
// short, non-blocking steps only, and every wake-up is issued while it is held.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::isolate {

// A client id shared by the permits of one request.
using SharedClientId = std::shared_ptr<const std::string>;
inline SharedClientId make_client_id(std::string id) {
  return std::make_shared<const std::string>(std::move(id));
}

class ConcurrencyPermit;
class SuspendedPermit;

namespace limiter_detail {

enum class WaiterState { Idle, Queued, Notified, Done };

struct Waiter {
  bool high = false;
  WaiterState state = WaiterState::Idle;
  std::shared_ptr<runtime::AsyncEvent> event;
};

// First in, first woken; a wake-up that finds nobody waiting is stored (at most one).
class WakeQueue {
 public:
  void notify_one();
  // Joins the queue, unless a stored wake-up is there: then consumes it and answers true.
  bool join(const std::shared_ptr<Waiter>& w);
  void remove(const Waiter* w);
  bool has_stored() const { return stored_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  std::deque<std::shared_ptr<Waiter>> waiting_;
  bool stored_ = false;
};

struct Slot {
  SharedClientId client;
  runtime::Instant start;
};

// The held permits: a slab whose freed slots are reused, the most recently freed first.
class ActivePermitsTracker {
 public:
  size_t register_permit(SharedClientId client, runtime::Instant now);
  Slot remove(size_t key);
  // Every held permit in slot order with its start, each start then set to `now`.
  std::vector<std::pair<SharedClientId, runtime::Instant>> reset_start_time(runtime::Instant now);
  size_t active() const { return active_; }

 private:
  std::vector<std::optional<Slot>> slots_;
  std::vector<size_t> free_;
  size_t active_ = 0;
};

struct Inner {
  Inner(runtime::RuntimePtr r, size_t max) : rt(std::move(r)), max_permits(max) {}

  // Under `mu`: whether a new acquirer may take a slot now.
  bool may_take() const {
    return tracker.active() < max_permits &&
           waiting_high_priority < max_permits - tracker.active();
  }
  // Under `mu`: the wake-up that a freed or passed-on slot gives.
  void wake_next() {
    if (may_take()) {
      notify_normal.notify_one();
    } else {
      notify_high_priority.notify_one();
    }
  }
  void release(size_t key);

  runtime::RuntimePtr rt;
  const size_t max_permits;
  std::mutex mu;
  ActivePermitsTracker tracker;
  size_t waiting_high_priority = 0;
  WakeQueue notify_normal;
  WakeQueue notify_high_priority;
};

}  // namespace limiter_detail

class ConcurrencyLimiter {
 public:
  // `max_concurrency` must be above zero ("max_concurrency must be greater than zero" otherwise).
  static ConcurrencyLimiter create(runtime::RuntimePtr rt, size_t max_concurrency);
  // Never makes anyone wait, but tracks and reports its permits.
  static ConcurrencyLimiter unlimited(runtime::RuntimePtr rt);

  // Waits until a slot may be taken. Cancelling the wait abandons it cleanly (a wake-up already
  // handed to it is passed on).
  runtime::Future<ConcurrencyPermit> acquire(SharedClientId client_id, bool high_priority) const;
  // A permit when one may be taken without waiting; none (and nothing recorded) otherwise.
  std::optional<ConcurrencyPermit> try_acquire(SharedClientId client_id, bool high_priority) const;

  // The report loop: every `period`, warns about permits held across a whole period and records
  // every held permit's hold time since the last sweep. Never ends; the caller spawns it.
  runtime::Future<void> go_log(runtime::Duration period) const;

  size_t max_permits() const { return inner_->max_permits; }
  size_t active_permits() const;
  size_t waiting_high_priority() const;

 private:
  explicit ConcurrencyLimiter(std::shared_ptr<limiter_detail::Inner> inner) : inner_(std::move(inner)) {}
  ConcurrencyPermit take_slot_locked(const SharedClientId& client_id) const;
  static runtime::Future<ConcurrencyPermit> acquire_impl(ConcurrencyLimiter self,
                                                         SharedClientId client_id,
                                                         bool high_priority);
  static runtime::Future<void> go_log_impl(ConcurrencyLimiter self, runtime::Duration period);

  std::shared_ptr<limiter_detail::Inner> inner_;
  friend class SuspendedPermit;
};

// A held slot. Move-only; dropping it releases the slot.
class ConcurrencyPermit {
 public:
  ConcurrencyPermit(ConcurrencyPermit&& o) noexcept
      : inner_(std::move(o.inner_)), client_id_(std::move(o.client_id_)), key_(o.key_) {}
  ConcurrencyPermit& operator=(ConcurrencyPermit&& o) noexcept;
  ConcurrencyPermit(const ConcurrencyPermit&) = delete;
  ConcurrencyPermit& operator=(const ConcurrencyPermit&) = delete;
  ~ConcurrencyPermit() { release(); }

  // Releases the slot exactly as dropping does and keeps the limiter and the client id.
  SuspendedPermit suspend() &&;
  const SharedClientId& client_id() const { return client_id_; }

 private:
  friend class ConcurrencyLimiter;
  ConcurrencyPermit(std::shared_ptr<limiter_detail::Inner> inner, SharedClientId client, size_t key)
      : inner_(std::move(inner)), client_id_(std::move(client)), key_(key) {}
  void release();

  std::shared_ptr<limiter_detail::Inner> inner_;
  SharedClientId client_id_;
  size_t key_ = 0;
};

// A permit whose slot was given back. Occupies nothing; dropping it has no effect.
class SuspendedPermit {
 public:
  // A high-priority acquisition for the same client.
  runtime::Future<ConcurrencyPermit> acquire() &&;
  const SharedClientId& client_id() const { return client_id_; }

 private:
  friend class ConcurrencyPermit;
  SuspendedPermit(std::shared_ptr<limiter_detail::Inner> inner, SharedClientId client)
      : inner_(std::move(inner)), client_id_(std::move(client)) {}

  std::shared_ptr<limiter_detail::Inner> inner_;
  SharedClientId client_id_;
};

}  // namespace quorva::isolate
