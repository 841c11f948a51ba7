#pragma once
// The handles through which a subscriber learns that a later write invalidated its read set.
//
// - `Subscription`: the subscriber's half: up to when the reads are known valid
//   (`current_ts`), the invalidating write's timestamp (`invalid_ts`), and a wait for the
//   invalidation. Dropping it (and every wait made from it) ends the subscription; the manager
//   then sees `receivers_gone` and unregisters it.
// - `SubscriptionSender`: the manager's half. Dropping it invalidates the subscription (with no
//   timestamp unless the manager set one first) and wakes every waiter.
//
// `Validity` moves once from valid to invalid; the state channel once from Valid to Invalid.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "metrics/timer.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

enum class SubscriptionState : uint8_t { Valid = 0, Invalid = 1 };

// Up to when a subscription is known valid, or why it is not. Shared by the subscription, its
// sender and the manager that registers it; its lock is held only for a load or a store.
class Validity {
 public:
  // Valid up to `ts`, a value of its own until a manager registers it.
  explicit Validity(sync_types::Timestamp ts)
      : state_(Valid{std::make_shared<std::atomic<int64_t>>(static_cast<int64_t>(ts.nanos()))}) {}

  // From registration on the subscription is valid up to the manager's processed timestamp.
  // No effect once invalid.
  void share_valid_ts(std::shared_ptr<std::atomic<int64_t>> processed_ts);
  // Invalid with the overlapping write's timestamp (none when unknown). An invalid validity keeps
  // its first timestamp.
  void invalidate(std::optional<sync_types::Timestamp> invalid_ts);

  // None once invalid.
  std::optional<sync_types::Timestamp> current_ts() const;
  // None while valid.
  std::optional<sync_types::Timestamp> invalid_ts() const;
  bool is_valid() const;

 private:
  struct Valid {
    std::shared_ptr<std::atomic<int64_t>> valid_ts;
  };
  struct Invalid {
    std::optional<sync_types::Timestamp> invalid_ts;
  };
  mutable std::mutex mu_;
  std::variant<Valid, Invalid> state_;
};

namespace detail {
// A single-value channel that moves once from Valid to Invalid and counts its receivers.
struct StateChannel {
  std::shared_ptr<runtime::AsyncEvent> invalid = runtime::AsyncEvent::make();
  std::shared_ptr<runtime::AsyncEvent> receivers_gone = runtime::AsyncEvent::make();
  std::atomic<uint64_t> receivers{0};
};

// One receiver of a state channel; copies count as receivers too.
class StateReceiver {
 public:
  explicit StateReceiver(std::shared_ptr<StateChannel> channel);
  StateReceiver(const StateReceiver& other) : StateReceiver(other.channel_) {}
  StateReceiver& operator=(const StateReceiver&) = delete;
  ~StateReceiver();
  SubscriptionState state() const {
    return channel_->invalid->is_set() ? SubscriptionState::Invalid : SubscriptionState::Valid;
  }
  const std::shared_ptr<StateChannel>& channel() const { return channel_; }

 private:
  std::shared_ptr<StateChannel> channel_;
};
}  // namespace detail

class SubscriptionSender {
 public:
  SubscriptionSender(std::shared_ptr<Validity> validity,
                     std::shared_ptr<detail::StateChannel> channel)
      : validity_(std::move(validity)), channel_(std::move(channel)) {}
  SubscriptionSender(SubscriptionSender&&) noexcept = default;
  SubscriptionSender& operator=(SubscriptionSender&&) = delete;
  SubscriptionSender(const SubscriptionSender&) = delete;
  ~SubscriptionSender();

  const std::shared_ptr<Validity>& validity() const { return validity_; }
  // Whether every receiver of the state channel is gone (the subscription was dropped).
  bool receivers_gone() const { return channel_->receivers_gone->is_set(); }
  // The state channel (the manager waits on its `receivers_gone` to unregister).
  const std::shared_ptr<detail::StateChannel>& channel() const { return channel_; }

  // Drops the sender after `delay`, or as soon as every receiver is gone, from a detached task on
  // the runtime's executor. The validity is expected to be invalid already: only the wake-up is
  // late.
  static void drop_with_delay(SubscriptionSender sender, runtime::RuntimePtr rt,
                              runtime::Duration delay);

 private:
  std::shared_ptr<Validity> validity_;
  std::shared_ptr<detail::StateChannel> channel_;
};

class Subscription {
 public:
  // A subscription valid up to `valid_ts`, with the manager's half.
  static std::pair<Subscription, SubscriptionSender> make(sync_types::Timestamp valid_ts);
  // One already invalid (the refresh at subscribe found an overlap at `invalid_ts`, or none when
  // the write log no longer covered the token).
  static Subscription invalid(std::optional<sync_types::Timestamp> invalid_ts);

  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) noexcept = default;

  std::optional<sync_types::Timestamp> current_ts() const { return validity_->current_ts(); }
  std::optional<sync_types::Timestamp> invalid_ts() const { return validity_->invalid_ts(); }

  // Resolves once the subscription is invalid (at once if it already is) to its invalid_ts. Holds
  // its own receiver and validity, so it does not borrow this subscription.
  runtime::Future<std::optional<sync_types::Timestamp>> wait_for_invalidation() const;

 private:
  Subscription(std::shared_ptr<Validity> validity, std::shared_ptr<detail::StateChannel> channel);
  std::unique_ptr<detail::StateReceiver> receiver_;
  std::shared_ptr<Validity> validity_;
  std::unique_ptr<quorva::metrics::Timer> lifetime_timer_;
};

}  // namespace quorva::database
