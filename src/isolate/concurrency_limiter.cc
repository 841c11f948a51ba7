#include "isolate/concurrency_limiter.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

using limiter_detail::Inner;
using limiter_detail::Waiter;
using limiter_detail::WaiterState;
using runtime::Future;
using runtime::Instant;

namespace limiter_detail {

void WakeQueue::notify_one() {
  if (waiting_.empty()) {
    stored_ = true;
    return;
  }
  std::shared_ptr<Waiter> w = std::move(waiting_.front());
  waiting_.pop_front();
  w->state = WaiterState::Notified;
  w->event->set();
}

bool WakeQueue::join(const std::shared_ptr<Waiter>& w) {
  if (stored_) {
    stored_ = false;
    return true;
  }
  w->state = WaiterState::Queued;
  waiting_.push_back(w);
  return false;
}

void WakeQueue::remove(const Waiter* w) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->get() == w) {
      waiting_.erase(it);
      return;
    }
  }
}

size_t ActivePermitsTracker::register_permit(SharedClientId client, Instant now) {
  size_t key;
  if (!free_.empty()) {
    key = free_.back();
    free_.pop_back();
    slots_[key].emplace(Slot{std::move(client), now});
  } else {
    key = slots_.size();
    slots_.emplace_back(Slot{std::move(client), now});
  }
  ++active_;
  return key;
}

Slot ActivePermitsTracker::remove(size_t key) {
  QUORVA_CHECK(key < slots_.size() && slots_[key].has_value(), "released a permit slot twice");
  Slot out = std::move(*slots_[key]);
  slots_[key].reset();
  free_.push_back(key);
  --active_;
  return out;
}

std::vector<std::pair<SharedClientId, Instant>> ActivePermitsTracker::reset_start_time(Instant now) {
  std::vector<std::pair<SharedClientId, Instant>> out;
  out.reserve(active_);
  for (auto& slot : slots_) {
    if (!slot) continue;
    out.emplace_back(slot->client, slot->start);
    slot->start = now;
  }
  return out;
}

void Inner::release(size_t key) {
  Slot slot;
  Instant now = rt->monotonic_now();
  {
    std::lock_guard lock(mu);
    slot = tracker.remove(key);
    wake_next();
  }
  log_concurrency_permit_used(*slot.client, now > slot.start ? now - slot.start : runtime::Duration::zero());
}

}  // namespace limiter_detail

namespace {

// Abandons a wait that did not end with a permit: the waiter leaves its queue, and a wake-up
// that was already handed to it goes on to the next waiter.
class AbandonGuard {
 public:
  AbandonGuard(std::shared_ptr<Inner> inner, std::shared_ptr<Waiter> w)
      : inner_(std::move(inner)), w_(std::move(w)) {}
  ~AbandonGuard() {
    std::lock_guard lock(inner_->mu);
    if (w_->state == WaiterState::Done || w_->state == WaiterState::Idle) return;
    if (w_->high) {
      --inner_->waiting_high_priority;
      if (w_->state == WaiterState::Queued) {
        inner_->notify_high_priority.remove(w_.get());
      } else {
        inner_->wake_next();
      }
    } else if (w_->state == WaiterState::Queued) {
      inner_->notify_normal.remove(w_.get());
    } else {
      inner_->notify_normal.notify_one();
    }
    w_->state = WaiterState::Done;
  }
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;

 private:
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<Waiter> w_;
};

}  // namespace

ConcurrencyLimiter ConcurrencyLimiter::create(runtime::RuntimePtr rt, size_t max_concurrency) {
  QUORVA_CHECK(max_concurrency > 0, "max_concurrency must be greater than zero");
  return ConcurrencyLimiter(std::make_shared<Inner>(std::move(rt), max_concurrency));
}

ConcurrencyLimiter ConcurrencyLimiter::unlimited(runtime::RuntimePtr rt) {
  return ConcurrencyLimiter(
      std::make_shared<Inner>(std::move(rt), std::numeric_limits<size_t>::max()));
}

size_t ConcurrencyLimiter::active_permits() const {
  std::lock_guard lock(inner_->mu);
  return inner_->tracker.active();
}

size_t ConcurrencyLimiter::waiting_high_priority() const {
  std::lock_guard lock(inner_->mu);
  return inner_->waiting_high_priority;
}

ConcurrencyPermit ConcurrencyLimiter::take_slot_locked(const SharedClientId& client_id) const {
  QUORVA_CHECK(inner_->tracker.active() < inner_->max_permits, "concurrency limit exceeded");
  size_t key = inner_->tracker.register_permit(client_id, inner_->rt->monotonic_now());
  return ConcurrencyPermit(inner_, client_id, key);
}

std::optional<ConcurrencyPermit> ConcurrencyLimiter::try_acquire(SharedClientId client_id,
                                                                  bool /*high_priority*/) const {
  std::optional<ConcurrencyPermit> out;
  {
    std::lock_guard lock(inner_->mu);
    if (!inner_->may_take()) return std::nullopt;
    out.emplace(take_slot_locked(client_id));
  }
  concurrency_permit_acquire_timer().finish(true);
  return out;
}

Future<ConcurrencyPermit> ConcurrencyLimiter::acquire(SharedClientId client_id,
                                                       bool high_priority) const {
  return acquire_impl(*this, std::move(client_id), high_priority);
}

Future<ConcurrencyPermit> ConcurrencyLimiter::acquire_impl(ConcurrencyLimiter self,
                                                            SharedClientId client_id,
                                                            bool high_priority) {
  auto timer = concurrency_permit_acquire_timer();
  auto w = std::make_shared<Waiter>();
  w->high = high_priority;
  AbandonGuard guard(self.inner_, w);
  common::tracing::Span wait_span;
  bool waited = false;
  for (;;) {
    std::shared_ptr<runtime::AsyncEvent> event;
    {
      std::lock_guard lock(self.inner_->mu);
      Inner& in = *self.inner_;
      bool take = false;
      if (w->state == WaiterState::Notified && w->high) {
        // Woken for a slot held back for this acquirer: take it without testing again.
        --in.waiting_high_priority;
        take = true;
      } else {
        w->state = WaiterState::Idle;
        take = in.may_take();
      }
      if (take) {
        ConcurrencyPermit permit = self.take_slot_locked(client_id);
        w->state = WaiterState::Done;
        timer.finish(true);
        co_return permit;
      }
      if (w->high) ++in.waiting_high_priority;
      w->event = runtime::AsyncEvent::make();
      bool consumed = (w->high ? in.notify_high_priority : in.notify_normal).join(w);
      if (consumed) {
        // A stored wake-up: a high-priority acquirer counts as woken, a normal one tests again.
        w->state = w->high ? WaiterState::Notified : WaiterState::Idle;
        continue;
      }
      event = w->event;
    }
    if (!waited) {
      waited = true;
      wait_span = common::tracing::Span::enter_with_local_parent("concurrency_limiter::acquire_wait");
    }
    co_await event->wait();
  }
}

Future<void> ConcurrencyLimiter::go_log(runtime::Duration period) const {
  return go_log_impl(*this, period);
}

Future<void> ConcurrencyLimiter::go_log_impl(ConcurrencyLimiter self, runtime::Duration period) {
  for (;;) {
    co_await self.inner_->rt->wait(period);
    Instant now = self.inner_->rt->monotonic_now();
    std::vector<std::pair<SharedClientId, Instant>> held;
    {
      std::lock_guard lock(self.inner_->mu);
      held = self.inner_->tracker.reset_start_time(now);
    }
    for (auto& [client, start] : held) {
      runtime::Duration d = now > start ? now - start : runtime::Duration::zero();
      if (d >= period) {
        log::warn("isolate::concurrency_limiter", "{} held concurrency semaphore for more than {}",
                  *client, runtime::format_duration_short(period));
      }
      log_concurrency_permit_used(*client, d);
    }
  }
}

ConcurrencyPermit& ConcurrencyPermit::operator=(ConcurrencyPermit&& o) noexcept {
  if (this != &o) {
    release();
    inner_ = std::move(o.inner_);
    client_id_ = std::move(o.client_id_);
    key_ = o.key_;
  }
  return *this;
}

void ConcurrencyPermit::release() {
  if (!inner_) return;
  std::shared_ptr<Inner> inner = std::move(inner_);
  inner->release(key_);
}

SuspendedPermit ConcurrencyPermit::suspend() && {
  std::shared_ptr<Inner> inner = inner_;
  SharedClientId client = client_id_;
  release();
  return SuspendedPermit(std::move(inner), std::move(client));
}

Future<ConcurrencyPermit> SuspendedPermit::acquire() && {
  return ConcurrencyLimiter::acquire_impl(ConcurrencyLimiter(std::move(inner_)),
                                          std::move(client_id_), /*high_priority=*/true);
}

}  // namespace quorva::isolate
