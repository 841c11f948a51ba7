#include "application/application_function_runner/function_router.h"

#include <fmt/format.h>

#include "application/application_function_runner/metrics.h"
#include "common/tracing/span.h"
#include "database/usage_stats.h"
#include "errors/error_chain.h"

namespace quorva::application::application_function_runner {

FunctionRouter::FunctionRouter(std::shared_ptr<function_runner::FunctionRunner> function_runner,
                               std::shared_ptr<Limiter> query_limiter,
                               std::shared_ptr<Limiter> mutation_limiter,
                               std::shared_ptr<Limiter> action_limiter, runtime::RuntimePtr runtime,
                               database::Database database, EnvironmentVariables system_env_vars)
    : function_runner_(std::move(function_runner)),
      query_limiter_(std::move(query_limiter)),
      mutation_limiter_(std::move(mutation_limiter)),
      action_limiter_(std::move(action_limiter)),
      runtime_(std::move(runtime)),
      database_(std::move(database)),
      system_env_vars_(std::move(system_env_vars)) {}

Limiter& FunctionRouter::limiter_for(UdfType udf_type) const {
  switch (udf_type) {
    case UdfType::Query:
      return *query_limiter_;
    case UdfType::Mutation:
      return *mutation_limiter_;
    case UdfType::Action:
    case UdfType::HttpAction:
      break;
  }
  // HTTP actions have no limiter of their own.
  return *action_limiter_;
}

runtime::Future<std::pair<database::Transaction, FunctionOutcome>>
FunctionRouter::execute_query_or_mutation(
    database::Transaction tx, udf::ValidatedPathAndArgs path_and_args, UdfType udf_type,
    common::query::QueryJournal journal,
    common::execution_context::ExecutionContext context) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::FunctionRouter<_>::execute_query_or_mutation::{"
      "{closure}}");
  if (udf_type != UdfType::Query && udf_type != UdfType::Mutation) {
    throw errors::Error(
        "Condition failed: `udf_type == UdfType::Query || udf_type == UdfType::Mutation`");
  }
  auto timer = metrics::function_total_timer(ModuleEnvironment::Isolate, udf_type);
  // Arguments are built before the call: GCC 12 mishandles temporaries in a co_await operand.
  std::optional<function_runner::FunctionMetadata> metadata(
      function_runner::FunctionMetadata{std::move(path_and_args), std::move(journal)});
  RunResult r = co_await function_runner_execute(std::move(tx), std::move(metadata), std::nullopt,
                                                 udf_type, std::nullopt, std::move(context),
                                                 /*wait_for_permit=*/false);
  if (!r.transaction) {
    throw errors::Error(fmt::format("Missing transaction in response for {}",
                                    udf_type == UdfType::Query ? "Query" : "Mutation"));
  }
  timer.finish();
  co_return std::pair<database::Transaction, FunctionOutcome>(std::move(*r.transaction),
                                                              std::move(r.outcome));
}

runtime::Future<udf::ActionOutcome> FunctionRouter::execute_action(
    database::Transaction tx, udf::ValidatedPathAndArgs path_and_args, LogLineSender log_sender,
    common::execution_context::ExecutionContext context, bool wait_for_permit) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::FunctionRouter<_>::execute_action::{{closure}}");
  std::optional<function_runner::FunctionMetadata> metadata(
      function_runner::FunctionMetadata{std::move(path_and_args), {}});
  std::optional<LogLineSender> sender(std::move(log_sender));
  RunResult r = co_await function_runner_execute(std::move(tx), std::move(metadata), std::nullopt,
                                                 UdfType::Action, std::move(sender),
                                                 std::move(context), wait_for_permit);
  r.transaction.reset();
  auto* action = std::get_if<FunctionOutcome::Action>(&r.outcome.v);
  if (action == nullptr) throw errors::Error("Calling an action returned an invalid outcome");
  co_return std::move(action->outcome);
}

runtime::Future<udf::HttpActionOutcome> FunctionRouter::execute_http_action(
    database::Transaction tx, function_runner::HttpActionMetadata http_metadata,
    LogLineSender log_sender, common::execution_context::ExecutionContext context) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::FunctionRouter<_>::execute_http_action::{{"
      "closure}}");
  auto timer = metrics::function_total_timer(ModuleEnvironment::Isolate, UdfType::HttpAction);
  std::optional<function_runner::HttpActionMetadata> metadata(std::move(http_metadata));
  std::optional<LogLineSender> sender(std::move(log_sender));
  RunResult r = co_await function_runner_execute(std::move(tx), std::nullopt, std::move(metadata),
                                                 UdfType::HttpAction, std::move(sender),
                                                 std::move(context), /*wait_for_permit=*/false);
  r.transaction.reset();
  auto* http = std::get_if<FunctionOutcome::HttpAction>(&r.outcome.v);
  if (http == nullptr) throw errors::Error("Calling an http action returned an invalid outcome");
  timer.finish();
  co_return std::move(http->outcome);
}

runtime::Future<FunctionRouter::RunResult> FunctionRouter::function_runner_execute(
    database::Transaction tx, std::optional<function_runner::FunctionMetadata> function_metadata,
    std::optional<function_runner::HttpActionMetadata> http_metadata, UdfType udf_type,
    std::optional<LogLineSender> log_sender, common::execution_context::ExecutionContext context,
    bool wait_for_permit) const {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::FunctionRouter<_>::function_runner_execute::{{"
      "closure}}");
  // Read before the permit is asked for, so that only the function runner call is limited.
  std::map<common::types::IndexId, common::types::Timestamp> index_timestamps =
      database_.snapshot(tx.begin_timestamp())
          .snapshot()
          .in_memory_indexes->in_memory_indexes_last_modified();

  Limiter& limiter = limiter_for(udf_type);
  std::optional<RequestGuard> guard;
  if (wait_for_permit) {
    guard.emplace(co_await limiter.acquire_permit());
  } else {
    guard.emplace(co_await limiter.acquire_permit_with_timeout());
  }

  auto run_timer = metrics::function_run_timer(udf_type);
  common::identity::Identity identity = tx.identity();
  const common::types::RepeatableTimestamp begin_timestamp = tx.begin_timestamp();
  if (tx.is_nested()) throw errors::Error("Nested transaction in progress");
  std::vector<common::document::PendingDocumentUpdate> prior_writes;
  for (const database::Update& update : tx.writes().coalesced_writes()) {
    prior_writes.push_back(*update);
  }

  function_runner::RunFunctionArgs args(udf_type, std::move(identity), begin_timestamp,
                                        std::move(context));
  args.prior_writes = std::move(prior_writes);
  args.log_sender = std::move(log_sender);
  args.function_metadata = std::move(function_metadata);
  args.http_metadata = std::move(http_metadata);
  args.system_env_vars = system_env_vars_;
  args.index_timestamps = std::move(index_timestamps);
  // A failure ends the run timer unfinished ("error") and returns the permit with the guard.
  function_runner::FunctionRunResult result =
      co_await function_runner_->run_function(std::move(args));

  run_timer.finish();
  guard.reset();
  if (auto* tracker = dynamic_cast<database::UsageStatsTracker*>(tx.usage_tracker().get())) {
    tracker->add(result.usage);
  }

  if (!result.transaction) co_return RunResult{std::nullopt, std::move(result.outcome)};
  std::move(*result.transaction).apply_to(tx);
  co_return RunResult{std::move(tx), std::move(result.outcome)};
}

}  // namespace quorva::application::application_function_runner
