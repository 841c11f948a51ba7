// The sync worker's record, its identity checks and its session loop (see worker.h for how the
// loop waits on its sources).
// g++ 12 warns falsely on the frame deallocation of Asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "sync/worker.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "common/components/component_path.h"
#include "common/knobs/knobs.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "sync/metrics.h"

namespace quorva::sync {

namespace asio = boost::asio;
using common::identity::Identity;
using sync_types::ServerMessage;

namespace {

constexpr std::string_view kLogTarget = "sync::worker";

runtime::Future<void> sleep_for(runtime::RuntimePtr rt, runtime::Duration d) {
  co_await rt->wait(d);
}

// The next transition-consumed notification of the outgoing channel; false once its receiver is
// gone. The sender stays alive while the wait runs.
runtime::Future<bool> next_transition_consumed(SingleFlightSender& sender) {
  bool consumed = co_await sender.next_transition_consumed();
  co_return consumed;
}

runtime::Future<std::optional<ReceivedClientMessage>> next_client_message(
    ClientMessageReceiver& receiver) {
  std::optional<ReceivedClientMessage> message = co_await receiver.next();
  co_return message;
}

bool is_admin_or_system(const Identity& identity) {
  return std::holds_alternative<Identity::InstanceAdmin>(identity.variant()) ||
         std::holds_alternative<Identity::System>(identity.variant());
}

}  // namespace

runtime::Duration search_indexes_unavailable_retry_delay() {
  return common::knobs::SEARCH_INDEXES_UNAVAILABLE_RETRY_DELAY.get();
}

uint64_t sync_max_send_transition_count() {
  return common::knobs::SYNC_MAX_SEND_TRANSITION_COUNT.get();
}

// ---- the loop's containers

bool MutationFutures::try_push(runtime::Future<ServerMessage> mutation) {
  if (waiting_.size() >= kCapacity) return false;
  waiting_.push_back(std::move(mutation));
  if (!running_) start_next();
  return true;
}

void MutationFutures::start_next() {
  if (waiting_.empty() || !executor_) return;
  runtime::Future<ServerMessage> next = std::move(waiting_.front());
  waiting_.pop_front();
  running_.emplace(executor_, std::move(next), wake_);
}

void InFlightActions::push(runtime::Future<ServerMessage> action) {
  running_.emplace_back(executor_, std::move(action), wake_);
}

std::optional<ChildTask<ServerMessage>> InFlightActions::take_finished() {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->done()) {
      ChildTask<ServerMessage> finished = std::move(*it);
      running_.erase(it);
      return finished;
    }
  }
  return std::nullopt;
}

// ---- the record

SyncWorker::SyncWorker(application::api::ApplicationApiPtr application, runtime::RuntimePtr rt,
                       common::http::ResolvedHostname host,
                       common::execution_context::RequestMetadata request_metadata,
                       SyncWorkerConfig config, ClientMessageReceiver client_messages,
                       SingleFlightSender outgoing, OnConnect on_connect, uint64_t partition_id)
    : rt_(std::move(rt)),
      application_(std::move(application)),
      state_(partition_id),
      host_(std::move(host)),
      request_metadata_(std::move(request_metadata)),
      config_(std::move(config)),
      client_messages_(std::move(client_messages)),
      outgoing_(std::move(outgoing)),
      partition_id_(partition_id) {
  on_connect_.emplace(metrics::connect_timer(partition_id_), std::move(on_connect));
}

SyncWorker::~SyncWorker() = default;

runtime::Future<Identity> SyncWorker::revalidate_identity() {
  IdentityOrToken current = state_.identity(rt_->system_time());
  if (auto* identity = std::get_if<Identity>(&current)) co_return std::move(*identity);
  sync_types::AuthenticationToken token =
      std::move(std::get<sync_types::AuthenticationToken>(current));
  Identity identity = co_await fetch_identity(std::move(token));
  state_.update_revalidated_identity(identity);
  co_return identity;
}

runtime::Future<Identity> SyncWorker::fetch_identity(sync_types::AuthenticationToken token) {
  common::execution_context::RequestContext request{
      common::execution_context::RequestId::new_id(*rt_), request_metadata_};
  std::optional<errors::Error> failure;
  try {
    Identity identity =
        co_await application_->authenticate(host_, std::move(request), std::move(token));
    co_return identity;
  } catch (errors::Error& e) {
    failure.emplace(std::move(e));
  }
  throw authentication_update_error(std::move(*failure));
}

errors::Error SyncWorker::authentication_update_error(errors::Error error) {
  if (errors::is_unauthenticated(error) || errors::is_forbidden(error) ||
      errors::is_bad_request(error)) {
    return errors::Error(errors::ErrorMetadata::auth_update_failed(
        std::string(errors::short_msg(error)), std::string(errors::msg(error))));
  }
  return error;
}

void SyncWorker::schedule_unavailable_query_retry() {
  retry_slot_.emplace(executor_, sleep_for(rt_, search_indexes_unavailable_retry_delay()), wake_);
}

common::components::CanonicalizedComponentFunctionPath SyncWorker::parse_admin_component_path(
    std::string_view component_path, const sync_types::UdfPath& udf_path,
    const Identity& identity) {
  common::components::ComponentPath path =
      common::components::ComponentPath::deserialize(std::string(component_path));
  if (!path.is_root() && !is_admin_or_system(identity)) {
    throw errors::Error(
        "Only admin or system users can call functions on non-root components directly");
  }
  return common::components::CanonicalizedComponentFunctionPath{std::move(path),
                                                                udf_path.canonicalize()};
}

// ---- the session loop

void SyncWorker::attach_to_session_task(const asio::any_io_executor& ex) {
  executor_ = ex;
  ping_alarm_ = runtime::make_alarm(*rt_, ex);
  mutation_futures_.executor_ = ex;
  mutation_futures_.wake_ = wake_;
  in_flight_actions_.executor_ = ex;
  in_flight_actions_.wake_ = wake_;
}

void SyncWorker::restart_ping_timer() {
  *ping_due_ = false;
  ping_alarm_->arm(kSyncPingInterval, [due = ping_due_, wake = wake_] {
    *due = true;
    wake->notify();
  });
}

void SyncWorker::ensure_client_message_wait() {
  if (!client_message_wait_) {
    client_message_wait_.emplace(executor_, next_client_message(client_messages_), wake_);
  }
}

void SyncWorker::ensure_invalidation_wait() {
  // Between a round's start and its end the state watches nothing: a wait started then would only
  // be cancelled again when the round ends, and a cancelled coroutine costs an exception thrown
  // and rethrown. The loop starts the wait once the round has filled the subscriptions again.
  if (!invalidation_wait_ && state_.has_invalidations_to_watch()) {
    invalidation_stop_requested_ = false;
    invalidation_wait_.emplace(executor_, state_.next_invalidated_query(), wake_);
  }
}

void SyncWorker::ensure_transition_consumed_wait() {
  if (!transition_consumed_wait_) {
    transition_consumed_wait_.emplace(executor_, next_transition_consumed(outgoing_), wake_);
  }
}

void SyncWorker::stop_invalidation_wait() {
  if (invalidation_wait_ && !invalidation_wait_->done()) {
    invalidation_stop_requested_ = true;
    invalidation_wait_->request_stop();
  }
}

bool SyncWorker::send_message(ServerMessage message) {
  restart_ping_timer();
  metrics::log_transition_size(partition_id_, message.heap_size());
  QueuedMessage queued{std::move(message), rt_->monotonic_now()};
  return !outgoing_.send(std::move(queued)).has_value();
}

runtime::Future<void> SyncWorker::go() {
  std::exception_ptr failure;
  bool recoverable = false;
  try {
    co_await go_inner();
  } catch (...) {
    failure = std::current_exception();
    try {
      throw;
    } catch (const errors::Error& e) {
      recoverable = application::api::is_recoverable_subscription_stream_failure(e);
    } catch (...) {
    }
  }
  if (recoverable) co_await delay_recoverable_subscription_failure();
  co_await stop_children();
  if (failure) std::rethrow_exception(failure);
}

runtime::Future<void> SyncWorker::stop_children() {
  // Lets the children end even when the session task itself is being cancelled.
  co_await asio::this_coro::reset_cancellation_state();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (true) {
    bool all_done = true;
    auto stop = [&](auto& task) {
      if (task && task->running()) {
        task->request_stop();
        all_done = false;
      }
    };
    stop(client_message_wait_);
    stop(invalidation_wait_);
    stop(transition_consumed_wait_);
    if (ping_alarm_) ping_alarm_->cancel();
    stop(round_slot_);
    stop(retry_slot_);
    stop(mutation_futures_.running_);
    mutation_futures_.waiting_.clear();
    for (ChildTask<ServerMessage>& action : in_flight_actions_.running_) {
      if (action.running()) {
        action.request_stop();
        all_done = false;
      }
    }
    if (all_done) break;
    co_await wake_->wait();
  }
}

runtime::Future<void> SyncWorker::go_inner() {
  attach_to_session_task(co_await asio::this_coro::executor);
  restart_ping_timer();
  std::shared_ptr<application::api::SubscriptionClient> subscription_client(
      application_->subscription_client());
  const uint64_t max_send_transitions = sync_max_send_transition_count();

  while (true) {
    state_.validate();
    ensure_client_message_wait();
    ensure_invalidation_wait();
    ensure_transition_consumed_wait();

    // The first ready source, in the fixed order; sleep on the wake while none is.
    bool acted = false;
    while (!acted) {
      if (client_message_wait_->done()) {
        std::optional<ReceivedClientMessage> received = client_message_wait_->take();
        client_message_wait_.reset();
        if (!received) co_return;
        const runtime::Instant received_at = received->second;
        sync_types::ClientMessage message = std::move(received->first);
        co_await handle_message(std::move(message));
        metrics::log_process_client_message_delay(partition_id_,
                                                  rt_->monotonic_now() - received_at);
        acted = true;
      } else if (mutation_futures_.ready()) {
        pending_mutation_count_ -= 1;
        // Out of its slot before `take` can throw: a failed mutation ends the run.
        ChildTask<ServerMessage> finished = std::move(*mutation_futures_.running_);
        mutation_futures_.running_.reset();
        mutation_futures_.start_next();
        ServerMessage response = finished.take();
        update_scheduled_ = true;
        if (!send_message(std::move(response))) co_return;
        acted = true;
      } else if (std::optional<ChildTask<ServerMessage>> action =
                     in_flight_actions_.take_finished()) {
        update_scheduled_ = true;
        ServerMessage response = action->take();
        if (!send_message(std::move(response))) co_return;
        acted = true;
      } else if (invalidation_wait_ && invalidation_wait_->done()) {
        const bool stopped = invalidation_stop_requested_;
        ChildTask<sync_types::QueryId> wait = std::move(*invalidation_wait_);
        invalidation_wait_.reset();
        if (stopped) {
          // A wait that was asked to stop may still have seen an invalidation first.
          try {
            (void)wait.take();
            update_scheduled_ = true;
          } catch (...) {
          }
        } else {
          (void)wait.take();
          update_scheduled_ = true;
        }
        acted = true;
      } else if (round_slot_ && round_slot_->done()) {
        ChildTask<RoundResult> round = std::move(*round_slot_);
        round_slot_.reset();
        RoundResult result = round.take();
        ServerMessage transition = finish_update_queries(std::move(result));
        stop_invalidation_wait();
        if (!send_message(std::move(transition))) co_return;
        acted = true;
      } else if (retry_slot_ && retry_slot_->done()) {
        log::info(kLogTarget,
                  "Scheduling an update to queries after a query failed because of async "
                  "bootstrapping.");
        retry_slot_.reset();
        update_scheduled_ = true;
        acted = true;
      } else if (transition_consumed_wait_->done()) {
        const bool consumed = transition_consumed_wait_->take();
        transition_consumed_wait_.reset();
        // The send loop is gone: nothing this session produces can reach the client.
        if (!consumed) co_return;
        acted = true;
      } else if (ping_due()) {
        if (!send_message(ServerMessage(sync_types::Ping{}))) co_return;
        acted = true;
      } else {
        co_await wake_->wait();
      }
    }

    // The round check.
    if (!update_scheduled_ || outgoing_.transition_count() >= max_send_transitions || round_slot_) {
      continue;
    }
    Identity identity = co_await revalidate_identity();
    runtime::Future<RoundResult> round =
        begin_update_queries(std::move(identity), subscription_client);
    // The round took the subscriptions: the current wait watches nothing that counts.
    stop_invalidation_wait();
    round_slot_.emplace(executor_, std::move(round), wake_);
    update_scheduled_ = false;
  }
}

runtime::Future<void> SyncWorker::delay_recoverable_subscription_failure() {
  const uint64_t query_count = state_.queries().size() + state_.new_queries().size();
  metrics::log_subscription_reconnect_affected_query_set_size(query_count);
  const std::shared_ptr<SubscriptionReconnectRateLimiter> limiter = config_.reconnect_rate_limiter;
  if (!limiter) co_return;
  const sync_types::StateVersion& current = state_.current_version();
  const ReceivedClientVersion& received = state_.received_client_version();
  if (current.query_set < received.query_set || current.identity < received.identity ||
      pending_mutation_count_ != 0 || !in_flight_actions_.empty()) {
    metrics::log_subscription_reconnect_delay("client_activity");
    metrics::log_subscription_reconnect_wait(runtime::Duration::zero());
    co_return;
  }
  if (!executor_) attach_to_session_task(co_await asio::this_coro::executor);

  const runtime::Instant start = rt_->monotonic_now();
  SubscriptionReconnectReservation reservation =
      limiter->reserve(partition_id_, query_count, start);
  ChildTask<void> admission(executor_, reservation.wait(*rt_), wake_);
  restart_ping_timer();
  std::string_view outcome;
  while (outcome.empty()) {
    ensure_client_message_wait();
    if (admission.done()) {
      outcome = "admitted";
    } else if (client_message_wait_->done()) {
      std::optional<ReceivedClientMessage> received_message = client_message_wait_->take();
      client_message_wait_.reset();
      if (!received_message) {
        outcome = "browser_closed";
      } else if (!std::holds_alternative<sync_types::ClientMessage::Event>(
                     received_message->first.kind)) {
        outcome = "client_activity";
      }
    } else if (ping_due()) {
      bool accepted = false;
      try {
        QueuedMessage ping{ServerMessage(sync_types::Ping{}), rt_->monotonic_now()};
        accepted = !outgoing_.send(std::move(ping)).has_value();
      } catch (const errors::Error&) {
        accepted = false;
      }
      if (accepted) {
        restart_ping_timer();
      } else {
        outcome = "ping_failed";
      }
    } else {
      co_await wake_->wait();
    }
  }
  metrics::log_subscription_reconnect_delay(outcome);
  metrics::log_subscription_reconnect_wait(rt_->monotonic_now() - start);
  ping_alarm_->cancel();
  // The admission wait borrows the reservation: let it end before the reservation goes.
  admission.request_stop();
  while (!admission.done()) co_await wake_->wait();
}

}  // namespace quorva::sync
