#include "application/cache/cache_manager.h"

// g++ 12 pairs the coroutine frames' sized delete with the wrong allocation function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "application/cache/metrics.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "events/audit_log_lines.h"
#include "keybroker/identity.h"
#include "metrics/reporting.h"
#include "model/modules/module_model.h"
#include "udf/returns_check.h"
#include "udf/validation.h"

namespace quorva::application::cache {

namespace qm = quorva::metrics;
using common::functions::UdfType;

namespace {

constexpr std::string_view kTarget = "application::cache::cache_manager";

std::string duration_text(runtime::Duration d) {
  return qm::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// What one `get` keeps across its attempts.
struct CacheManager::Request {
  RequestedCacheKey requested;
  common::identity::Identity identity;
  common::types::RepeatableTimestamp ts;
  common::functions::FunctionCaller caller;
  common::execution_context::ExecutionContext context;
  std::shared_ptr<database::UsageStatsTracker> usage;
  runtime::Instant start;
  // The tables the request's own run touched (none for a result from the cache).
  function_log::TablesTouched tables_touched;
  // The channel of the request's own run when its result was not broadcast. It closes only once
  // the result is stored (or the waiting entry removed), so that waiters woken by the closing
  // find the stored result when they plan again instead of the request's stale waiting entry.
  std::optional<ResultSender> held_sender;
};

CacheManager::CacheManager(runtime::RuntimePtr runtime, database::Database database,
                           FunctionRouter router, FunctionExecutionLog function_log,
                           std::shared_ptr<AuditLogClient> audit_log_client,
                           std::shared_ptr<QueryCache> query_cache, QueryCacheTenantId tenant_id)
    : runtime_(std::move(runtime)),
      database_(std::move(database)),
      router_(std::move(router)),
      function_log_(std::move(function_log)),
      audit_log_client_(std::move(audit_log_client)),
      query_cache_(std::move(query_cache)),
      tenant_id_(tenant_id) {}

runtime::Future<QueryRunReturn> CacheManager::get(
    common::execution_context::RequestContext request, common::components::PublicFunctionPath path,
    sync_types::SerializedArgs args, common::identity::Identity identity,
    common::types::RepeatableTimestamp ts, std::optional<common::query::QueryJournal> journal,
    common::functions::FunctionCaller caller,
    std::shared_ptr<database::UsageStatsTracker> usage_tracker, uint8_t query_run_reason) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::cache::CacheManager<_>::get::{{closure}}");
  qm::StatusTimer timer(*metrics::CACHE_GET_SECONDS);
  timer.add_label({"cache_status", "unknown"});
  timer.add_label({"is_paginated", "unpaginated"});

  const runtime::Instant start = runtime_->monotonic_now();
  const common::functions::AllowedVisibility allowed = caller.allowed_visibility();
  common::identity::IdentityCacheKey identity_key = identity.cache_key();
  common::query::QueryJournal request_journal = journal.value_or(common::query::QueryJournal{});
  common::execution_context::ExecutionContext context = request.new_execution(*runtime_, caller);
  Request r{RequestedCacheKey(tenant_id_, std::move(path), std::move(args), std::move(identity_key),
                              std::move(request_journal), allowed),
            std::move(identity),
            ts,
            std::move(caller),
            std::move(context),
            std::move(usage_tracker),
            start,
            {},
            std::nullopt};

  std::optional<QueryRunReturn> ran;
  std::optional<errors::Error> failure;
  try {
    ran = co_await get_inner(r, query_run_reason);
  } catch (const errors::Error& e) {
    failure = e;
  }
  if (failure.has_value()) {
    timer.finish_with(errors::metric_status_label_value(*failure));
    throw std::move(*failure);
  }
  timer.replace_label({"cache_status", "unknown"},
                      {"cache_status", ran->was_cached ? "hit" : "miss"});
  if (ran->journal.end_cursor.has_value()) {
    timer.replace_label({"is_paginated", "unpaginated"}, {"is_paginated", "paginated"});
  }
  timer.finish();
  co_return std::move(*ran);
}

runtime::Future<QueryRunReturn> CacheManager::get_inner(Request& r,
                                                        uint8_t query_run_reason) const {
  uint64_t attempts = 0;
  std::vector<std::string> descriptions;
  std::optional<StoredCacheKey> hint;
  WaitingEntryGuard guard;
  std::optional<CacheResult> result;
  bool was_cached = false;

  while (!result.has_value()) {
    ++attempts;
    const runtime::Instant now = runtime_->monotonic_now();
    const runtime::Duration elapsed = now - r.start;
    if (elapsed > total_query_timeout()) {
      throw errors::Error(
          fmt::format("Query execution time out: {} after {} attempts. Attempts: {}",
                      duration_text(elapsed), attempts, quoted_list(descriptions)));
    }
    auto planned = query_cache_->plan_cache_op(r.requested, hint, r.start, now, r.ts);
    if (!planned.has_value()) {
      descriptions.push_back(fmt::format("plan_cache_op_failed ({})", duration_text(elapsed)));
      continue;
    }
    CacheOp op = std::move(planned->first);
    StoredCacheKey key = std::move(planned->second);
    hint = key;
    // A guard of an earlier attempt goes here, removing its waiting entry.
    if (auto* go = std::get_if<CacheOp::Go>(&op.v); go != nullptr && go->inserted) {
      guard = WaitingEntryGuard(query_cache_, key, go->id);
    } else {
      guard = WaitingEntryGuard();
    }
    r.held_sender.reset();
    const std::string_view op_name = op.name();
    was_cached = !std::holds_alternative<CacheOp::Go>(op.v);

    std::optional<CacheResult> performed = co_await perform_cache_op(r, key, std::move(op));
    if (!performed.has_value()) {
      descriptions.push_back(fmt::format("perform_op_{}_failed ({})", op_name,
                                         duration_text(runtime_->monotonic_now() - r.start)));
      continue;
    }
    result = validate_cache_result(r, key, std::move(*performed));
    if (!result.has_value()) {
      descriptions.push_back(fmt::format("validate_cache_result_failed ({})",
                                         duration_text(runtime_->monotonic_now() - r.start)));
    }
  }

  const udf::UdfOutcome& outcome = *result->outcome;
  if (!outcome.is_error()) {
    guard.complete(r.requested.cache_keys_after_execution(outcome), *result);
  } else {
    guard = WaitingEntryGuard();
  }
  r.held_sender.reset();

  // Audit log lines of every result, resolved with this request's own variables.
  const events::audit_log_lines::AuditLogVars vars =
      events::audit_log_lines::AuditLogVars::from_context(*runtime_, r.context,
                                                          keybroker::quorva_actor_var(r.identity));
  events::audit_log_lines::ResolvedAuditLogLines resolved =
      outcome.audit_log_lines.resolve_bodies(vars);
  std::shared_ptr<database::UsageStatsTracker> audit_usage = r.usage;
  co_await audit_log_client_->send_logs(std::move(resolved), std::move(audit_usage));

  qm::log_distribution(*metrics::CACHE_SUCCESS_ATTEMPTS_TOTAL, static_cast<double>(attempts));

  const bool paginated = outcome.journal.end_cursor.has_value();
  const database::FunctionUsageStats stats = r.usage->gather_user_stats();
  uint64_t read_bytes = 0;
  for (const auto& [table, bytes] : stats.database_egress) read_bytes += bytes;
  qm::log_counter_with_labels(*metrics::QUERY_BANDWIDTH_BYTES, read_bytes,
                              {{"is_paginated", paginated ? "paginated" : "unpaginated"}});

  const runtime::Duration execution_time = runtime_->monotonic_now() - r.start;
  co_await function_log_.log_query(outcome, std::move(r.tables_touched), was_cached, execution_time,
                                   r.caller, r.usage, r.context, query_run_reason);

  std::optional<udf::FunctionResult> value;
  if (const auto* error = std::get_if<errors::JsError>(&outcome.result)) {
    value.emplace(*error);
  } else {
    value.emplace(std::get<udf::PackedResult>(outcome.result).try_into_value_body());
  }
  co_return QueryRunReturn{std::move(*value), outcome.log_lines, result->token, outcome.journal,
                           was_cached};
}

runtime::Future<std::optional<CacheResult>> CacheManager::perform_cache_op(
    Request& r, const StoredCacheKey& key, CacheOp op) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::cache::CacheManager<_>::perform_cache_op");
  if (auto* ready = std::get_if<CacheOp::Ready>(&op.v)) {
    if (ready->result.outcome->is_error()) {
      throw errors::Error(fmt::format("Developer error: Cache contained failed execution for {}",
                                      key.debug_string()));
    }
    co_return authorize_cache_hit(r, std::move(ready->result));
  }
  if (auto* wait = std::get_if<CacheOp::Wait>(&op.v)) {
    if (!wait->receiver.closed()) {
      // A result published at the deadline still counts.
      const bool closed = co_await wait->receiver.wait_for(*runtime_, wait->timeout);
      if (!closed) {
        qm::log_counter(*metrics::CACHE_PERFORM_SELF_TIMEOUT_TOTAL, 1);
        co_return std::nullopt;
      }
    }
    std::optional<CacheResult> received = wait->receiver.result();
    if (!received.has_value()) {
      query_cache_->remove_waiting(key, wait->id);
      qm::log_counter(*metrics::CACHE_PERFORM_PEER_TIMEOUT_TOTAL, 1);
      co_return std::nullopt;
    }
    if (received->outcome->is_error()) {
      throw errors::Error(fmt::format("Developer error: CacheOp::Go sent failed execution for {}",
                                      key.debug_string()));
    }
    co_return authorize_cache_hit(r, std::move(*received));
  }
  CacheOp::Go go = std::move(std::get<CacheOp::Go>(op.v));
  std::optional<CacheResult> ran = co_await run_query(r, key, std::move(go));
  co_return ran;
}

runtime::Future<std::optional<CacheResult>> CacheManager::run_query(Request& r,
                                                                    const StoredCacheKey& key,
                                                                    CacheOp::Go go) const {
  // `go.sender` closes on every failure on the way, waking the waiters.
  const common::types::RepeatableTimestamp latest = database_.now_ts_for_reads();
  const common::types::RepeatableTimestamp run_ts = latest.prior_ts(r.ts.ts());
  std::shared_ptr<database::FunctionUsageTracker> tracker = r.usage;
  database::Transaction tx =
      co_await database_.begin_with_repeatable_ts(r.identity, run_ts, tracker);
  udf::Validated<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>> checked =
      co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
          tx, r.requested.path(), r.requested.args(), UdfType::Query,
          r.requested.allowed_visibility(), /*allow_pending_args=*/false);

  std::optional<udf::UdfOutcome> outcome;
  std::optional<udf::VisibilityInfo> visibility;
  if (auto* refused = std::get_if<errors::JsError>(&checked)) {
    outcome = udf::UdfOutcome::from_error(std::move(*refused), r.requested.path().for_logging(),
                                          r.requested.args(), tx.inert_identity(), *runtime_,
                                          std::nullopt);
  } else {
    auto& [path_and_args, returns] = std::get<0>(checked);
    visibility = path_and_args.visibility;
    const common::components::ComponentId component = path_and_args.path.component;
    common::query::QueryJournal run_journal = r.requested.journal();
    auto [run_tx, function_outcome] = co_await router_.execute_query_or_mutation(
        std::move(tx), std::move(path_and_args), UdfType::Query, std::move(run_journal), r.context);
    tx = std::move(run_tx);
    auto* query = std::get_if<function_runner::FunctionOutcome::Query>(&function_outcome.v);
    if (query == nullptr) throw errors::Error("Received non-query outcome when executing a query");
    outcome = std::move(query->outcome);
    const value::NamespacedTableMapping mapping =
        tx.table_mapping().namespace_view(model::modules::component_namespace(component));
    udf::check_returned_value(outcome->result, returns, mapping, tx.virtual_system_mapping(),
                              "Query", outcome->path);
  }

  r.tables_touched = tx.take_stats();
  database::Token token = std::move(tx).into_token();
  const bool success = !outcome->is_error();
  CacheResult result{std::make_shared<const udf::UdfOutcome>(std::move(*outcome)), std::move(token),
                     run_ts.ts(), std::move(visibility)};
  bool broadcast = false;
  if (success) {
    const RequestedCacheKey::Keys keys = r.requested.cache_keys_after_execution(*result.outcome);
    broadcast = std::find(keys.begin(), keys.end(), key) != keys.end();
  }
  if (broadcast) {
    go.sender.send(result);
  } else {
    r.held_sender.emplace(std::move(go.sender));
  }
  metrics::log_perform_go(success);
  co_return result;
}

std::optional<CacheResult> CacheManager::validate_cache_result(const Request& r,
                                                               const StoredCacheKey& key,
                                                               CacheResult result) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::cache::CacheManager<_>::validate_cache_result");
  if (r.ts.ts() < result.run_ts) {
    qm::log_counter(*metrics::CACHE_TS_TOO_OLD_TOTAL, 1);
    return std::nullopt;
  }
  database::RefreshOutcome refreshed = database_.refresh_token(result.token, r.ts.ts());
  if (std::holds_alternative<database::RefreshRefused>(refreshed)) {
    log::debug(kTarget, "Couldn't refresh cache entry from {} to {}, retrying...",
               result.run_ts.display(), r.ts.ts().display());
    query_cache_->remove_ready(key, result.run_ts);
    qm::log_counter(*metrics::CACHE_VALIDATE_REFRESH_FAILED_TOTAL, 1);
    return std::nullopt;
  }
  if (result.outcome->observed_time) {
    const runtime::UnixTimestamp now = runtime_->unix_timestamp();
    const runtime::UnixTimestamp recorded = result.outcome->unix_timestamp;
    if (recorded > now) {
      log::warn(kTarget, "Cached value's timestamp {} is in the future (now: {})?",
                recorded.debug_string(), now.debug_string());
      query_cache_->remove_ready(key, result.run_ts);
      qm::log_counter(*metrics::CACHE_VALIDATE_SYSTEM_TIME_IN_THE_FUTURE_TOTAL, 1);
      return std::nullopt;
    }
    const std::optional<runtime::Duration> age = now.checked_sub(recorded);
    if (!age.has_value() || *age > max_cache_age()) {
      log::debug(kTarget, "Log entry for {} used system time and is too old ({}), retrying...",
                 key.debug_string(), age.has_value() ? duration_text(*age) : "unbounded");
      query_cache_->remove_ready(key, result.run_ts);
      qm::log_counter(*metrics::CACHE_VALIDATE_SYSTEM_TIME_TOO_OLD_TOTAL, 1);
      return std::nullopt;
    }
  }
  const sync_types::Timestamp refreshed_from = result.token.ts();
  result.token = std::get<database::Token>(std::move(refreshed));
  // A stored result keeps the timestamp it was revalidated at: otherwise every later hit walks
  // again every write since the result was made, which after a burst of commits is most of the
  // cost of a hit.
  if (result.token.ts() > refreshed_from) {
    query_cache_->advance_token(key, result.run_ts, result.token);
  }
  return result;
}

CacheResult CacheManager::authorize_cache_hit(const Request& r, CacheResult result) const {
  if (!result.visibility.has_value()) {
    throw errors::Error("Cached query result is missing visibility info");
  }
  udf::CheckFailure refused = result.visibility->check_access(
      r.requested.allowed_visibility(), r.identity, UdfType::Query, r.requested.path());
  if (!refused.has_value()) return result;
  log::warn(kTarget, "Refusing to serve cached result for {} to a caller that may not run it: {}",
            r.requested.path().debug_string(), refused->message);
  qm::log_counter_with_labels(*metrics::QUERY_CACHE_VISIBILITY_REJECTED_TOTAL, 1,
                              {keybroker::identity_tag(r.identity)});
  udf::UdfOutcome outcome = udf::UdfOutcome::from_error(
      std::move(*refused), r.requested.path().for_logging(), r.requested.args(),
      common::identity::InertIdentity::from_identity(r.identity), *runtime_, std::nullopt);
  return CacheResult{std::make_shared<const udf::UdfOutcome>(std::move(outcome)),
                     database::Token::empty(result.run_ts), result.run_ts, std::nullopt};
}

}  // namespace quorva::application::cache
