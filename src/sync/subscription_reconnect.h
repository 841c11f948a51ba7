#pragma once
// Pacing of re-subscriptions after recoverable subscription failures.
//
// When a sync session fails in a way the client recovers from by reconnecting, every query of
// the session is subscribed again once the client is back. The limiter admits such sessions one
// after another per partition, first come first served, and after each admission keeps the
// partition closed for (query-set size / rate) seconds, so admitted subscriptions per partition
// stay near `rate` per second. A session with no queries neither waits nor uses up the rate;
// partitions do not delay each other.
//
// One limiter is shared by every session of the process; every operation on its state holds one
// short lock and never waits under it. A reservation that is dropped while it waits gives up its
// place (and wakes the one behind it when it was at the front).
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::sync {

// The gap an admission of `size` query-set entries leaves at `rate` entries per second.
runtime::Duration spacing(uint64_t size, double rate);

namespace subscription_reconnect_detail {

struct QueuedReservation {
  std::shared_ptr<runtime::Notify> notifier;
  uint64_t size = 0;
};

struct PartitionQueue {
  // Waiting reservations in arrival order; ids of released ones are dropped lazily at the front.
  std::deque<uint64_t> queue;
  // No reservation of the partition is admitted before it.
  std::optional<runtime::Instant> next_admission_time;
  std::unordered_map<uint64_t, QueuedReservation> reservations;
};

struct LimiterState {
  std::unordered_map<uint64_t, PartitionQueue> partitions;
  uint64_t next_reservation_id = 0;
};

struct Shared {
  std::mutex mu;
  LimiterState state;
};

}  // namespace subscription_reconnect_detail

struct AdmitNow {};
struct WaitFor {
  runtime::Duration duration;
};
struct WaitForNotification {};
using AdmissionCheck = std::variant<AdmitNow, WaitFor, WaitForNotification>;

class SubscriptionReconnectReservation {
 public:
  SubscriptionReconnectReservation(SubscriptionReconnectReservation&& other) noexcept;
  SubscriptionReconnectReservation& operator=(SubscriptionReconnectReservation&&) = delete;
  SubscriptionReconnectReservation(const SubscriptionReconnectReservation&) = delete;
  // Releases the place of a reservation still waiting.
  ~SubscriptionReconnectReservation();

  // Completes once admitted (at once when the reservation was not queued). Cancellable: the
  // reservation then still holds its place until it is dropped.
  runtime::Future<void> wait(runtime::Runtime& rt);
  bool queued() const { return queued_; }

 private:
  friend class SubscriptionReconnectRateLimiter;
  SubscriptionReconnectReservation(bool queued, uint64_t id,
                                   std::shared_ptr<subscription_reconnect_detail::Shared> shared,
                                   double rate, std::shared_ptr<runtime::Notify> notifier,
                                   uint64_t partition)
      : queued_(queued),
        id_(id),
        shared_(std::move(shared)),
        rate_(rate),
        notifier_(std::move(notifier)),
        partition_(partition) {}

  bool queued_;
  uint64_t id_;
  std::shared_ptr<subscription_reconnect_detail::Shared> shared_;
  double rate_;
  std::shared_ptr<runtime::Notify> notifier_;
  uint64_t partition_;
};

class SubscriptionReconnectRateLimiter {
 public:
  // `rate`: query-set entries admitted per second in one partition; must be positive and finite
  // (else the construction throws).
  explicit SubscriptionReconnectRateLimiter(double rate);

  // A place for a session of `query_set_size` queries in `partition`: admitted at once into an
  // open partition with nobody waiting (or when the size is 0), else queued.
  SubscriptionReconnectReservation reserve(uint64_t partition, uint64_t query_set_size,
                                           runtime::Instant now);
  // The admission check of a queued reservation; admitting takes it off the queue and closes the
  // partition for its spacing.
  AdmissionCheck try_admit(uint64_t partition, uint64_t reservation_id, runtime::Instant now);

  // Whether the partition has a queue (tests).
  bool has_partition_queue(uint64_t partition) const;

 private:
  std::shared_ptr<subscription_reconnect_detail::Shared> shared_;
  double rate_;
};

}  // namespace quorva::sync
