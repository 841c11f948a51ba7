// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/api/subscriptions.h"

#include <utility>

#include "common/tracing/span.h"

namespace quorva::application::api {

runtime::Future<std::shared_ptr<SubscriptionTrait>> ApplicationSubscriptionClient::subscribe(
    database::Token token) {
  const sync_types::Timestamp initial_ts = token.ts();
  std::shared_ptr<const database::ReadSet> reads = token.reads();
  database::Subscription subscription =
      database_.subscriptions().subscribe(std::move(token), /*invalidate_immediately=*/false);
  co_return std::make_shared<ApplicationSubscription>(initial_ts, database_.log_reader(),
                                                      std::move(reads), std::move(subscription));
}

runtime::Future<std::optional<sync_types::Timestamp>>
ApplicationSubscription::wait_for_invalidation() {
  co_return co_await subscription_.wait_for_invalidation();
}

runtime::Future<SubscriptionValidity> ApplicationSubscription::extend_validity(
    sync_types::Timestamp new_ts) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "<application::api::ApplicationSubscription as "
      "application::api::SubscriptionTrait>::extend_validity");
  // A result read at `initial_ts_` says nothing about an earlier time.
  if (new_ts < initial_ts_) co_return SubscriptionInvalid{};
  std::optional<sync_types::Timestamp> current_ts = subscription_.current_ts();
  if (!current_ts.has_value()) co_return SubscriptionInvalid{subscription_.invalid_ts()};
  database::RefreshOutcome refreshed = log_.refresh_token(reads_, *current_ts, new_ts);
  if (auto* refused = std::get_if<database::RefreshRefused>(&refreshed)) {
    co_return SubscriptionInvalid{refused->invalid_ts};
  }
  co_return SubscriptionValid{};
}

bool is_recoverable_subscription_stream_failure(const errors::Error& error) {
  return error.is<RecoverableSubscriptionStreamFailure>();
}

}  // namespace quorva::application::api
