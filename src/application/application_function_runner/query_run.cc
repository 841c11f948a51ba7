#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/metrics.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"
#include "events/audit_log_lines.h"
#include "keybroker/identity.h"
#include "udf/validation.h"

namespace quorva::application::application_function_runner {

namespace {

bool is_admin_or_system(const Identity& identity) {
  const auto& v = identity.variant();
  return std::holds_alternative<Identity::System>(v) ||
         std::holds_alternative<Identity::InstanceAdmin>(v);
}

}  // namespace

runtime::Future<QueryRunReturn> ApplicationFunctionRunner::run_query_at_ts(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, common::types::RepeatableTimestamp ts,
    std::optional<common::query::QueryJournal> journal, FunctionCaller caller,
    uint8_t query_run_reason) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::run_query_at_ts::{"
      "{closure}}");
  std::optional<QueryRunReturn> ran;
  std::optional<metrics::UdfExecutorResult> status;
  try {
    ran = co_await run_query_at_ts_inner(std::move(request), std::move(path), std::move(args),
                                         std::move(identity), ts, std::move(journal),
                                         std::move(caller), query_run_reason);
  } catch (const errors::Error& e) {
    metrics::log_udf_executor_result(
        UdfType::Query,
        metrics::UdfExecutorSystemError{std::string(errors::metric_status_label_value(e))});
    throw;
  }
  if (std::holds_alternative<errors::JsError>(ran->result)) {
    metrics::log_udf_executor_result(UdfType::Query, metrics::UdfExecutorUserError{});
  } else {
    metrics::log_udf_executor_result(UdfType::Query, metrics::UdfExecutorSuccess{});
  }
  co_return std::move(*ran);
}

runtime::Future<QueryRunReturn> ApplicationFunctionRunner::run_query_at_ts_inner(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, common::types::RepeatableTimestamp ts,
    std::optional<common::query::QueryJournal> journal, FunctionCaller caller,
    uint8_t query_run_reason) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::run_query_at_ts_"
      "inner::{{closure}}");
  if (path.udf_path().module().is_system() && !is_admin_or_system(identity)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("query"));
  }
  const runtime::Instant start = runtime_->monotonic_now();
  common::execution_context::ExecutionContext context = request.new_execution(*runtime_, caller);
  auto usage = database::UsageStatsTracker::make();
  std::optional<errors::Error> failure;
  try {
    co_return co_await cache_manager_.get(request, path, args, identity, ts, std::move(journal),
                                          caller, usage, query_run_reason);
  } catch (const errors::Error& e) {
    failure = e;
  }
  co_await function_log_.log_query_system_error(*failure, path.for_logging(), std::move(args),
                                                std::move(identity), start, std::move(caller),
                                                std::move(context));
  throw std::move(*failure);
}

runtime::Future<udf::UdfOutcome> ApplicationFunctionRunner::run_query_without_caching(
    RequestContext request, database::Transaction tx, CanonicalizedComponentFunctionPath path,
    sync_types::SerializedArgs args, FunctionCaller caller) {
  if (!database::bootstrap_model::is_system_or_admin(tx)) {
    throw errors::into_error(
        database::bootstrap_model::unauthorized_error("query_without_caching"));
  }
  const Identity identity = tx.identity();
  const runtime::Instant start = runtime_->monotonic_now();
  common::execution_context::ExecutionContext context = request.new_execution(*runtime_, caller);
  udf::Validated<std::pair<udf::ValidatedPathAndArgs, model::modules::ReturnsValidator>> checked =
      co_await udf::ValidatedPathAndArgs::new_with_returns_validator(
          tx, PublicFunctionPath(path), args, UdfType::Query, caller.allowed_visibility(),
          /*allow_pending_args=*/false);
  std::optional<udf::UdfOutcome> outcome;
  std::shared_ptr<database::UsageStatsTracker> usage =
      std::dynamic_pointer_cast<database::UsageStatsTracker>(tx.usage_tracker());
  function_log::TablesTouched tables_touched;
  if (auto* refused = std::get_if<errors::JsError>(&checked)) {
    outcome = udf::UdfOutcome::from_error(std::move(*refused), std::move(path), std::move(args),
                                          tx.inert_identity(), *runtime_, std::nullopt);
  } else {
    common::query::QueryJournal no_journal;
    auto [ran_tx, function_outcome] = co_await isolate_functions_.execute_query_or_mutation(
        std::move(tx), std::move(std::get<0>(checked).first), UdfType::Query, std::move(no_journal),
        context);
    auto* query = std::get_if<function_runner::FunctionOutcome::Query>(&function_outcome.v);
    if (query == nullptr) throw errors::Error("Received non-query outcome for query");
    outcome = std::move(query->outcome);
    tables_touched = ran_tx.take_stats();
  }
  // The run's audit log lines are delivered also for an outcome made from a refused call.
  const auto vars = events::audit_log_lines::AuditLogVars::from_context(
      *runtime_, context, keybroker::quorva_actor_var(identity));
  events::audit_log_lines::ResolvedAuditLogLines resolved =
      outcome->audit_log_lines.resolve_bodies(vars);
  co_await audit_log_client_->send_logs(std::move(resolved), usage);
  co_await function_log_.log_query(*outcome, std::move(tables_touched), /*was_cached=*/false,
                                   runtime_->monotonic_now() - start, std::move(caller), usage,
                                   std::move(context), function_log::kQueryRunReasonNone);
  co_return std::move(*outcome);
}

}  // namespace quorva::application::application_function_runner
