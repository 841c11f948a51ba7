#pragma once
// The subscriptions a sync session keeps for its live queries.
//
// `SubscriptionClient::subscribe` registers a query result's read set with the database's
// subscription workers; the `SubscriptionTrait` it answers with tells the session when a later
// commit invalidates the read set (`wait_for_invalidation`) and whether the result still holds at
// a newer timestamp (`extend_validity`). Dropping the last reference to a subscription
// unregisters it. A subscription only reads its state and the write log: the task that waits on
// it and the task that extends it share it without a lock.
#include <memory>
#include <optional>
#include <variant>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/subscription.h"
#include "database/token.h"
#include "database/write_log.h"
#include "sync_types/timestamp.h"

namespace quorva::application::api {

struct SubscriptionValid {
  friend bool operator==(const SubscriptionValid&, const SubscriptionValid&) = default;
};
struct SubscriptionInvalid {
  // The commit that invalidated the read set, when known.
  std::optional<sync_types::Timestamp> invalid_ts;
  friend bool operator==(const SubscriptionInvalid&, const SubscriptionInvalid&) = default;
};
using SubscriptionValidity = std::variant<SubscriptionValid, SubscriptionInvalid>;

class SubscriptionTrait {
 public:
  virtual ~SubscriptionTrait() = default;
  // Completes once the subscription has been invalidated, with the invalidating commit's
  // timestamp when known. Never fails.
  virtual runtime::Future<std::optional<sync_types::Timestamp>> wait_for_invalidation() = 0;
  // Whether the result the subscription was made for still holds at `new_ts`. Changes nothing:
  // a refused extension leaves the subscription as it was. Fails when the write log cannot
  // answer (it no longer reaches back far enough, or `new_ts` is beyond its newest entry).
  virtual runtime::Future<SubscriptionValidity> extend_validity(sync_types::Timestamp new_ts) = 0;
};

class SubscriptionClient {
 public:
  virtual ~SubscriptionClient() = default;
  // Registers the token's read set at its timestamp. Fails (nothing registered) when the
  // subscription workers are full or gone.
  virtual runtime::Future<std::shared_ptr<SubscriptionTrait>> subscribe(database::Token token) = 0;
};

class ApplicationSubscription final : public SubscriptionTrait {
 public:
  ApplicationSubscription(sync_types::Timestamp initial_ts, database::LogReader log,
                          std::shared_ptr<const database::ReadSet> reads,
                          database::Subscription subscription)
      : initial_ts_(initial_ts),
        log_(std::move(log)),
        reads_(std::move(reads)),
        subscription_(std::move(subscription)) {}

  runtime::Future<std::optional<sync_types::Timestamp>> wait_for_invalidation() override;
  runtime::Future<SubscriptionValidity> extend_validity(sync_types::Timestamp new_ts) override;

 private:
  const sync_types::Timestamp initial_ts_;
  const database::LogReader log_;
  const std::shared_ptr<const database::ReadSet> reads_;
  const database::Subscription subscription_;
};

class ApplicationSubscriptionClient final : public SubscriptionClient {
 public:
  explicit ApplicationSubscriptionClient(database::Database database)
      : database_(std::move(database)) {}
  runtime::Future<std::shared_ptr<SubscriptionTrait>> subscribe(database::Token token) override;

 private:
  database::Database database_;
};

// Marks a subscription-stream error that the sync session may recover from.
class RecoverableSubscriptionStreamFailure final
    : public errors::ErrorObjectBase<RecoverableSubscriptionStreamFailure> {
 public:
  std::string display() const override { return "RecoverableSubscriptionStreamFailure"; }
};

// True when any layer of `error` is a `RecoverableSubscriptionStreamFailure`.
bool is_recoverable_subscription_stream_failure(const errors::Error& error);

}  // namespace quorva::application::api
