#include "database/subscription.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/error/panic.h"
#include "common/tracing/span.h"
#include "database/metrics.h"

namespace quorva::database {

namespace {

sync_types::Timestamp load_ts(const std::atomic<int64_t>& valid_ts) {
  const int64_t v = valid_ts.load(std::memory_order_acquire);
  QUORVA_CHECK(v >= 0 && static_cast<uint64_t>(v) <= sync_types::Timestamp::max().nanos(),
               "only legal timestamp values can be written to valid_ts");
  return sync_types::Timestamp::from_u64(static_cast<uint64_t>(v));
}

}  // namespace

void Validity::share_valid_ts(std::shared_ptr<std::atomic<int64_t>> processed_ts) {
  std::lock_guard lock(mu_);
  if (auto* valid = std::get_if<Valid>(&state_)) valid->valid_ts = std::move(processed_ts);
}

void Validity::invalidate(std::optional<sync_types::Timestamp> invalid_ts) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<Valid>(state_)) state_ = Invalid{invalid_ts};
}

std::optional<sync_types::Timestamp> Validity::current_ts() const {
  std::lock_guard lock(mu_);
  if (const auto* valid = std::get_if<Valid>(&state_)) return load_ts(*valid->valid_ts);
  return std::nullopt;
}

std::optional<sync_types::Timestamp> Validity::invalid_ts() const {
  std::lock_guard lock(mu_);
  if (const auto* invalid = std::get_if<Invalid>(&state_)) return invalid->invalid_ts;
  return std::nullopt;
}

bool Validity::is_valid() const {
  std::lock_guard lock(mu_);
  return std::holds_alternative<Valid>(state_);
}

namespace detail {

StateReceiver::StateReceiver(std::shared_ptr<StateChannel> channel) : channel_(std::move(channel)) {
  channel_->receivers.fetch_add(1, std::memory_order_acq_rel);
}

StateReceiver::~StateReceiver() {
  if (channel_->receivers.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    channel_->receivers_gone->set();
  }
}

}  // namespace detail

SubscriptionSender::~SubscriptionSender() {
  if (!channel_) return;  // moved from
  validity_->invalidate(std::nullopt);
  channel_->invalid->set();
}

void SubscriptionSender::drop_with_delay(SubscriptionSender sender, runtime::RuntimePtr rt,
                                         runtime::Duration delay) {
  auto task = [](SubscriptionSender sender, runtime::RuntimePtr rt,
                 runtime::Duration delay) -> runtime::Future<void> {
    using namespace boost::asio::experimental::awaitable_operators;  // NOLINT
    std::shared_ptr<runtime::AsyncEvent> gone = sender.channel_->receivers_gone;
    if (!gone->is_set()) co_await (rt->wait(delay) || gone->wait());
    // `sender` is dropped here, which wakes the waiters.
  };
  auto executor = rt->executor();
  boost::asio::co_spawn(executor, task(std::move(sender), std::move(rt), delay),
                        boost::asio::detached);
}

Subscription::Subscription(std::shared_ptr<Validity> validity,
                           std::shared_ptr<detail::StateChannel> channel)
    : receiver_(std::make_unique<detail::StateReceiver>(std::move(channel))),
      validity_(std::move(validity)),
      lifetime_timer_(
          std::make_unique<quorva::metrics::Timer>(*metrics::DATABASE_SUBSCRIPTION_SECONDS)) {}

std::pair<Subscription, SubscriptionSender> Subscription::make(sync_types::Timestamp valid_ts) {
  auto validity = std::make_shared<Validity>(valid_ts);
  auto channel = std::make_shared<detail::StateChannel>();
  Subscription subscription(validity, channel);
  return {std::move(subscription), SubscriptionSender(std::move(validity), std::move(channel))};
}

Subscription Subscription::invalid(std::optional<sync_types::Timestamp> invalid_ts) {
  auto [subscription, sender] = make(sync_types::Timestamp::min());
  sender.validity()->invalidate(invalid_ts);
  return std::move(subscription);
}

runtime::Future<std::optional<sync_types::Timestamp>> Subscription::wait_for_invalidation() const {
  // Copies taken now: the wait must not borrow the subscription.
  auto wait =
      [](detail::StateReceiver receiver, std::shared_ptr<Validity> validity,
         common::tracing::Span span) -> runtime::Future<std::optional<sync_types::Timestamp>> {
    if (receiver.state() != SubscriptionState::Invalid)
      co_await receiver.channel()->invalid->wait();
    span.end();
    co_return validity->invalid_ts();
  };
  return wait(*receiver_, validity_,
              common::tracing::Span::enter_with_local_parent("wait_for_invalidation"));
}

}  // namespace quorva::database
