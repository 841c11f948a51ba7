#include "sync/subscription_reconnect.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cmath>
#include <utility>

#include "base/error/error.h"
#include "base/error/panic.h"

namespace quorva::sync {

using subscription_reconnect_detail::LimiterState;
using subscription_reconnect_detail::PartitionQueue;
using subscription_reconnect_detail::QueuedReservation;
using subscription_reconnect_detail::Shared;

namespace {

// The first live reservation of the queue, dropping released ids at its front.
std::optional<std::pair<uint64_t, QueuedReservation*>> front_reservation(PartitionQueue& q) {
  while (!q.queue.empty()) {
    const uint64_t id = q.queue.front();
    auto it = q.reservations.find(id);
    if (it != q.reservations.end()) return std::pair{id, &it->second};
    q.queue.pop_front();
  }
  return std::nullopt;
}

// A passed admission time is cleared and the front reservation told.
void open_if_due(PartitionQueue& q, runtime::Instant now) {
  auto front = front_reservation(q);
  if (q.next_admission_time && *q.next_admission_time <= now) {
    q.next_admission_time.reset();
    if (front) front->second->notifier->notify();
  }
}

void prune_idle_partition_queues(LimiterState& state, runtime::Instant now) {
  for (auto it = state.partitions.begin(); it != state.partitions.end();) {
    open_if_due(it->second, now);
    if (!it->second.next_admission_time && it->second.queue.empty()) {
      it = state.partitions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

runtime::Duration spacing(uint64_t size, double rate) {
  return std::chrono::duration_cast<runtime::Duration>(
      std::chrono::duration<double>(static_cast<double>(size) / rate));
}

SubscriptionReconnectRateLimiter::SubscriptionReconnectRateLimiter(double rate)
    : shared_(std::make_shared<Shared>()), rate_(rate) {
  if (!(rate > 0) || !std::isfinite(rate)) {
    throw errors::Error("The subscription reconnect rate must be a positive number");
  }
}

SubscriptionReconnectReservation SubscriptionReconnectRateLimiter::reserve(uint64_t partition,
                                                                           uint64_t query_set_size,
                                                                           runtime::Instant now) {
  auto notifier = std::make_shared<runtime::Notify>();
  if (query_set_size == 0) {
    return SubscriptionReconnectReservation(false, 0, shared_, rate_, notifier, partition);
  }
  std::lock_guard lock(shared_->mu);
  LimiterState& state = shared_->state;
  prune_idle_partition_queues(state, now);
  PartitionQueue& q = state.partitions[partition];
  open_if_due(q, now);
  if (!q.queue.empty() || q.next_admission_time) {
    const uint64_t id = state.next_reservation_id++;
    q.queue.push_back(id);
    q.reservations.emplace(id, QueuedReservation{notifier, query_set_size});
    return SubscriptionReconnectReservation(true, id, shared_, rate_, notifier, partition);
  }
  q.next_admission_time = now + spacing(query_set_size, rate_);
  return SubscriptionReconnectReservation(false, 0, shared_, rate_, notifier, partition);
}

namespace {
AdmissionCheck try_admit_in(Shared& shared, double rate, uint64_t partition,
                            uint64_t reservation_id, runtime::Instant now) {
  std::lock_guard lock(shared.mu);
  LimiterState& state = shared.state;
  prune_idle_partition_queues(state, now);
  auto it = state.partitions.find(partition);
  QUORVA_CHECK(it != state.partitions.end(), "a queued reservation's partition has no queue");
  PartitionQueue& q = it->second;
  auto front = front_reservation(q);
  if (!front || front->first != reservation_id) return WaitForNotification{};
  if (q.next_admission_time) {
    return WaitFor{std::chrono::duration_cast<runtime::Duration>(*q.next_admission_time - now)};
  }
  const uint64_t size = front->second->size;
  q.queue.pop_front();
  q.reservations.erase(reservation_id);
  q.next_admission_time = now + spacing(size, rate);
  if (auto next = front_reservation(q)) next->second->notifier->notify();
  return AdmitNow{};
}
}  // namespace

AdmissionCheck SubscriptionReconnectRateLimiter::try_admit(uint64_t partition,
                                                           uint64_t reservation_id,
                                                           runtime::Instant now) {
  return try_admit_in(*shared_, rate_, partition, reservation_id, now);
}

bool SubscriptionReconnectRateLimiter::has_partition_queue(uint64_t partition) const {
  std::lock_guard lock(shared_->mu);
  return shared_->state.partitions.contains(partition);
}

SubscriptionReconnectReservation::SubscriptionReconnectReservation(
    SubscriptionReconnectReservation&& other) noexcept
    : queued_(std::exchange(other.queued_, false)),
      id_(other.id_),
      shared_(std::move(other.shared_)),
      rate_(other.rate_),
      notifier_(std::move(other.notifier_)),
      partition_(other.partition_) {}

SubscriptionReconnectReservation::~SubscriptionReconnectReservation() {
  if (!queued_) return;
  queued_ = false;
  std::lock_guard lock(shared_->mu);
  auto it = shared_->state.partitions.find(partition_);
  if (it == shared_->state.partitions.end()) return;
  PartitionQueue& q = it->second;
  auto front = front_reservation(q);
  const bool was_front = front && front->first == id_;
  q.reservations.erase(id_);
  if (q.reservations.empty()) {
    q.queue.clear();
  } else if (was_front) {
    if (auto next = front_reservation(q)) next->second->notifier->notify();
  }
  if (!q.next_admission_time && q.reservations.empty()) shared_->state.partitions.erase(it);
}

runtime::Future<void> SubscriptionReconnectReservation::wait(runtime::Runtime& rt) {
  if (!queued_) co_return;
  while (true) {
    const AdmissionCheck check = try_admit_in(*shared_, rate_, partition_, id_, rt.monotonic_now());
    if (std::holds_alternative<AdmitNow>(check)) {
      queued_ = false;
      co_return;
    }
    if (const auto* timed = std::get_if<WaitFor>(&check)) {
      runtime::Future<void> timer = rt.wait(timed->duration);
      runtime::Future<void> woken = notifier_->wait();
      (void)co_await runtime::first_of(std::move(timer), std::move(woken));
    } else {
      co_await notifier_->wait();
    }
  }
}

}  // namespace quorva::sync
