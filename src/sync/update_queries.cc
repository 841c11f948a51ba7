// Update rounds: bring every query of a session up to a new timestamp and turn what changed into
// one Transition.
//
// A round has three stages. `begin_update_queries` (on the session's state) applies the client's
// pending query-set changes, takes the subscriptions out of the state and lists the queries to
// run. The round future works only on copies: it picks a timestamp, runs the queries that need it
// as tasks of their own (at most `kMaxQueryTasksPerRound` at once, started lazily in list order),
// and starts over at a new timestamp when the chosen one fell out of retention.
// `finish_update_queries` (on the state again) folds the outcomes in, rebuilds the invalidation
// watches, advances the state version and returns the Transition.
// g++ 12 warns falsely on the frame deallocation of Asio coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <utility>

#include "application/function_runs.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/join_set.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "common/tracing/span_helpers.h"
#include "errors/error_chain.h"
#include "events/log_streaming.h"
#include "sync/metrics.h"
#include "sync/worker.h"
#include "sync_types/backoff.h"

namespace quorva::sync {

namespace {

using application::api::SubscriptionClient;
using application::api::SubscriptionInvalid;
using application::api::SubscriptionValidity;
using common::identity::Identity;
using events::log_streaming::FunctionRunReason;
using sync_types::QueryId;
using sync_types::ServerMessage;
using sync_types::Timestamp;

constexpr std::string_view kLogTarget = "sync::worker";

// What every query task of a round shares (copies and shared handles; nothing of the worker).
struct RoundContext {
  runtime::RuntimePtr rt;
  Identity identity;
  common::http::ResolvedHostname host;
  common::execution_context::RequestMetadata request_metadata;
  common::version::ClientVersion client_version;
  uint64_t partition_id = 0;
  application::api::ApplicationApiPtr application;
  std::shared_ptr<SubscriptionClient> subscription_client;
  bool identity_changed = false;
  // The round's sampled root span (the no-op span when not sampled); each query task runs in a
  // child of it.
  std::shared_ptr<const common::tracing::Span> span;
};

// What one query task ended with; a failure is thrown instead.
struct QueryTaskOutcome {
  enum class Kind { Result, StillValid, TemporarilyUnavailable };
  Kind kind = Kind::Result;
  QueryToFetch query;
  std::optional<RoundQueryOutcome::NewResult> new_result;
  SubscriptionHandle subscription;
};

std::optional<std::string> journal_of(const sync_types::Query& query) {
  if (!query.journal) return std::nullopt;
  return *query.journal;
}

runtime::Duration delay_of(sync_types::Backoff& backoff, runtime::Runtime& rt) {
  std::unique_ptr<runtime::Rng> rng = rt.rng();
  return backoff.fail(*rng).to_chrono();
}

// Logs a failure that is about to be retried and hands it to the error tracker.
runtime::Future<void> report_retry(errors::Error error, std::string text) {
  log::error(kLogTarget, "{}", text);
  error.context(std::move(text));
  (void)co_await errors::report_error(error);
}

runtime::Future<application::RedactedQueryReturn> execute_query(const RoundContext& ctx,
                                                                const sync_types::Query& query,
                                                                Timestamp ts,
                                                                FunctionRunReason reason) {
  common::execution_context::RequestContext request{
      common::execution_context::RequestId::new_id(*ctx.rt), ctx.request_metadata};
  common::functions::FunctionCaller caller(
      common::functions::FunctionCaller::SyncWorker{ctx.client_version});
  const auto run_reason = static_cast<uint8_t>(reason);
  application::api::QueryTimestamp at = application::api::QueryTimestamp::at_ts(ts);
  if (query.component_path) {
    common::components::CanonicalizedComponentFunctionPath path =
        SyncWorker::parse_admin_component_path(*query.component_path, query.udf_path, ctx.identity);
    application::RedactedQueryReturn ret = co_await ctx.application->execute_admin_query(
        ctx.host, std::move(request), ctx.identity, std::move(path), query.args, std::move(caller),
        at, journal_of(query), run_reason);
    co_return ret;
  }
  common::components::ExportPath path{query.udf_path.canonicalize()};
  application::RedactedQueryReturn ret = co_await ctx.application->execute_public_query(
      ctx.host, std::move(request), ctx.identity, std::move(path), query.args, std::move(caller),
      at, journal_of(query), run_reason);
  co_return ret;
}

runtime::Future<QueryTaskOutcome> run_query_task(std::shared_ptr<const RoundContext> ctx,
                                                 QueryToFetch query,
                                                 SubscriptionHandle subscription, Timestamp ts,
                                                 common::tracing::Span span) {
  if (!span.is_noop()) span.add_property("udf_path", query.query.udf_path.to_string());
  sync_types::Backoff backoff(sync_types::Duration::from_chrono(
                                  common::knobs::SYNC_WORKER_QUERY_RETRY_INITIAL_BACKOFF_MS.get()),
                              sync_types::Duration::from_chrono(
                                  common::knobs::SYNC_WORKER_QUERY_RETRY_MAX_BACKOFF_SECS.get()));
  FunctionRunReason reason = FunctionRunReason::DataChange;
  if (subscription) {
    SubscriptionValidity validity = co_await subscription->extend_validity(ts);
    if (std::holds_alternative<application::api::SubscriptionValid>(validity)) {
      QueryTaskOutcome outcome{QueryTaskOutcome::Kind::StillValid, std::move(query), std::nullopt,
                               std::move(subscription)};
      co_return outcome;
    }
    metrics::log_query_invalidated(ctx->partition_id,
                                   std::get<SubscriptionInvalid>(validity).invalid_ts, ts);
    subscription.reset();
  } else if (!query.had_result) {
    reason = FunctionRunReason::InitialSubscription;
  } else if (ctx->identity_changed) {
    reason = FunctionRunReason::IdentityChange;
  }

  while (true) {
    std::optional<errors::Error> retry;
    bool unavailable = false;
    std::optional<application::RedactedQueryReturn> ret;
    try {
      ret.emplace(co_await execute_query(*ctx, query.query, ts, reason));
    } catch (errors::Error& e) {
      if (sync::is_retriable_sync_worker_error(e)) {
        retry.emplace(std::move(e));
      } else if (errors::is_feature_temporarily_unavailable(e)) {
        unavailable = true;
      } else {
        throw;
      }
    }
    if (ret) {
      database::Token token = std::move(ret->token);
      SubscriptionHandle fresh = co_await ctx->subscription_client->subscribe(std::move(token));
      QueryTaskOutcome outcome{
          QueryTaskOutcome::Kind::Result, std::move(query),
          RoundQueryOutcome::NewResult{std::move(ret->result), std::move(ret->log_lines.lines),
                                       std::move(ret->journal)},
          std::move(fresh)};
      co_return outcome;
    }
    if (unavailable) {
      QueryTaskOutcome outcome{QueryTaskOutcome::Kind::TemporarilyUnavailable, std::move(query),
                               std::nullopt, nullptr};
      co_return outcome;
    }
    metrics::log_sync_worker_query_retry(ctx->partition_id);
    const runtime::Duration delay = delay_of(backoff, *ctx->rt);
    std::string text = fmt::format(
        "Failed to run query for deployment {}. Retrying in {} ms.", ctx->host.instance_name,
        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    co_await report_retry(std::move(*retry), std::move(text));
    co_await ctx->rt->wait(delay);
  }
}

// A query's failure as the round reports it: a recoverable subscription failure goes up as it is
// (the session's end handles it), any other with its stack trace captured again.
runtime::Future<void> throw_query_failure(std::exception_ptr failure) {
  errors::Error error("");
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    error = errors::current_exception_as_error();
  }
  if (application::api::is_recoverable_subscription_stream_failure(error)) throw error;
  errors::Error reported = co_await errors::recapture_stacktrace(std::move(error));
  throw reported;
}

// The query task's arguments for the query: its subscription taken out of `subscriptions`, its
// span a child of the round's.
std::pair<SubscriptionHandle, common::tracing::Span> query_task_inputs(
    const RoundContext& ctx, const QueryToFetch& query,
    std::map<QueryId, SubscriptionHandle>& subscriptions) {
  SubscriptionHandle subscription;
  if (auto it = subscriptions.find(query.query.query_id); it != subscriptions.end()) {
    subscription = std::move(it->second);
    subscriptions.erase(it);
  }
  common::tracing::Span task_span;
  if (!ctx.span->is_noop()) {
    common::tracing::LocalParentGuard parent(*ctx.span);
    task_span = common::tracing::Span::enter_with_local_parent("update_query");
  }
  return {std::move(subscription), std::move(task_span)};
}

// One attempt at `ts`: every query to run, at most `kMaxQueryTasksPerRound` tasks at once, the
// outcomes in completion order. The first failure ends the attempt; dropping the join set aborts
// the tasks still running, and the queries not yet pulled never start. A round of one query (the
// common case: a session watching one thing) runs it in the round's own coroutine, without a
// task of its own; cancelling the round cancels it the same way.
runtime::Future<std::vector<QueryTaskOutcome>> run_update_queries(
    std::shared_ptr<const RoundContext> ctx, std::vector<QueryToFetch> queries,
    std::map<QueryId, SubscriptionHandle> subscriptions, Timestamp ts) {
  std::vector<QueryTaskOutcome> outcomes;
  outcomes.reserve(queries.size());
  if (queries.size() == 1) {
    QueryToFetch query = std::move(queries.front());
    auto [subscription, task_span] = query_task_inputs(*ctx, query, subscriptions);
    std::exception_ptr failure;
    try {
      outcomes.push_back(co_await run_query_task(ctx, std::move(query), std::move(subscription),
                                                 ts, std::move(task_span)));
    } catch (const boost::system::system_error&) {
      throw;  // the round itself is being cancelled
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) co_await throw_query_failure(failure);
    co_return outcomes;
  }
  runtime::JoinSet<QueryTaskOutcome> tasks;
  size_t next = 0;
  while (next < queries.size() || !tasks.empty()) {
    while (next < queries.size() && tasks.size() < kMaxQueryTasksPerRound) {
      QueryToFetch query = std::move(queries[next++]);
      auto [subscription, task_span] = query_task_inputs(*ctx, query, subscriptions);
      tasks.spawn(runtime::task_names::kUpdateQuery,
                  run_query_task(ctx, std::move(query), std::move(subscription), ts,
                                 std::move(task_span)));
    }
    std::optional<runtime::TaskOutcome<QueryTaskOutcome>> joined = co_await tasks.join_next();
    if (!joined) break;
    if (joined->is_canceled()) throw runtime::JoinError::canceled().to_error();
    if (joined->is_error()) co_await throw_query_failure(joined->error());
    outcomes.push_back(std::move(joined->value()));
  }
  co_return outcomes;
}

runtime::Future<RoundResult> run_round(std::shared_ptr<RoundContext> ctx,
                                       std::vector<QueryToFetch> queries,
                                       std::map<QueryId, SubscriptionHandle> subscriptions,
                                       RoundResult round) {
  sync_types::Backoff backoff(
      sync_types::Duration::from_chrono(
          common::knobs::SYNC_WORKER_UPDATE_QUERIES_RETRY_INITIAL_BACKOFF_MS.get()),
      sync_types::Duration::from_chrono(
          common::knobs::SYNC_WORKER_UPDATE_QUERIES_RETRY_MAX_BACKOFF_SECS.get()));
  std::shared_ptr<const RoundContext> shared_ctx = ctx;
  while (true) {
    common::execution_context::RequestId request_id =
        common::execution_context::RequestId::new_id(*ctx->rt);
    common::types::RepeatableTimestamp latest =
        co_await ctx->application->latest_timestamp(ctx->host, std::move(request_id));
    const Timestamp ts = latest.ts();
    round.end_version.ts = ts;

    std::optional<errors::Error> retry;
    std::vector<QueryTaskOutcome> outcomes;
    try {
      std::vector<QueryToFetch> attempt_queries = queries;
      std::map<QueryId, SubscriptionHandle> attempt_subscriptions = subscriptions;
      outcomes = co_await run_update_queries(shared_ctx, std::move(attempt_queries),
                                             std::move(attempt_subscriptions), ts);
    } catch (errors::Error& e) {
      if (!errors::is_out_of_retention(e)) throw;
      retry.emplace(std::move(e));
    }
    if (!retry) {
      for (QueryTaskOutcome& outcome : outcomes) {
        switch (outcome.kind) {
          case QueryTaskOutcome::Kind::TemporarilyUnavailable:
            round.temporarily_unavailable.push_back(std::move(outcome.query));
            break;
          case QueryTaskOutcome::Kind::StillValid:
          case QueryTaskOutcome::Kind::Result:
            round.outcomes.push_back(RoundQueryOutcome{outcome.query.query.query_id,
                                                       std::move(outcome.new_result),
                                                       std::move(outcome.subscription)});
            break;
        }
      }
      co_return std::move(round);
    }
    metrics::log_sync_worker_update_queries_retry(ctx->partition_id);
    const runtime::Duration delay = delay_of(backoff, *ctx->rt);
    std::string text = fmt::format(
        "Failed to update queries for deployment {}. Retrying in {} ms.", ctx->host.instance_name,
        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    co_await report_retry(std::move(*retry), std::move(text));
    co_await ctx->rt->wait(delay);
  }
}

}  // namespace

runtime::Future<RoundResult> SyncWorker::begin_update_queries(
    Identity identity, std::shared_ptr<SubscriptionClient> subscription_client) {
  quorva::metrics::StatusTimer timer = metrics::update_queries_timer(partition_id_);
  RoundResult round;
  round.start_version = state_.current_version();
  const ReceivedClientVersion received = state_.received_client_version();
  std::vector<sync_types::QuerySetModification> pending = state_.take_pending_modifications();

  const bool identity_changed = received.identity > round.start_version.identity;
  if (identity_changed) {
    // Every query runs again under the new identity.
    (void)state_.take_subscriptions();
  }
  round.end_version.query_set = received.query_set;
  round.end_version.identity = identity_changed ? received.identity : round.start_version.identity;
  round.end_version.ts = round.start_version.ts;

  for (sync_types::QuerySetModification& modification : pending) {
    if (auto* remove = std::get_if<sync_types::QuerySetModification::Remove>(&modification.kind)) {
      state_.remove(remove->query_id);
      round.removed.insert_or_assign(
          remove->query_id,
          sync_types::StateModification(sync_types::QueryRemoved{remove->query_id}));
    } else {
      state_.insert(
          std::move(std::get<sync_types::QuerySetModification::Add>(modification.kind).query));
    }
  }

  std::map<QueryId, SubscriptionHandle> subscriptions = state_.take_subscriptions();
  std::vector<QueryToFetch> queries = state_.need_fetch();
  round.timer.emplace(std::move(timer));

  std::unique_ptr<runtime::Rng> rng = rt_->rng();
  auto span = std::make_shared<common::tracing::Span>(
      common::tracing::get_sampled_span(host_.instance_name, "sync-worker/update-queries", *rng));
  if (!span->is_noop()) span->add_property("udf_type", "query");
  auto ctx = std::make_shared<RoundContext>(
      RoundContext{rt_, std::move(identity), host_, request_metadata_, config_.client_version,
                   partition_id_, application_, std::move(subscription_client), identity_changed,
                   std::move(span)});
  return run_round(std::move(ctx), std::move(queries), std::move(subscriptions), std::move(round));
}

ServerMessage SyncWorker::finish_update_queries(RoundResult round) {
  std::map<QueryId, sync_types::StateModification> modifications = std::move(round.removed);
  for (RoundQueryOutcome& outcome : round.outcomes) {
    if (!outcome.new_result) {
      state_.refill_subscription(outcome.query_id, std::move(outcome.subscription));
      continue;
    }
    std::optional<sync_types::StateModification> modification = state_.complete_fetch(
        outcome.query_id, std::move(outcome.new_result->result),
        std::move(outcome.new_result->log_lines), std::move(outcome.new_result->journal),
        std::move(outcome.subscription));
    if (modification) modifications.insert_or_assign(outcome.query_id, std::move(*modification));
  }
  // A query that had a result and came back unavailable has no subscription now: it waits for
  // the retry instead of an invalidation.
  for (const QueryToFetch& query : round.temporarily_unavailable) {
    if (query.had_result) state_.mark_awaiting_retry(query.query.query_id);
  }
  if (!round.temporarily_unavailable.empty() && !retry_slot_) schedule_unavailable_query_retry();

  state_.fill_invalidation_futures();
  state_.advance_version(round.end_version);

  std::vector<sync_types::StateModification> list;
  list.reserve(modifications.size());
  for (auto& [id, modification] : modifications) list.push_back(std::move(modification));

  if (round.timer) round.timer->finish();
  metrics::log_query_set_size(partition_id_, state_.queries().size() + state_.new_queries().size());
  while (!modify_query_set_timers_.empty() &&
         !(round.end_version.query_set < modify_query_set_timers_.begin()->first)) {
    modify_query_set_timers_.begin()->second.finish();
    modify_query_set_timers_.erase(modify_query_set_timers_.begin());
  }
  sync_types::Transition transition;
  transition.start_version = round.start_version;
  transition.end_version = round.end_version;
  transition.modifications = std::move(list);
  transition.client_clock_skew = client_clock_skew_;
  return ServerMessage(std::move(transition));
}

}  // namespace quorva::sync
