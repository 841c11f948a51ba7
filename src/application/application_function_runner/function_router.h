#pragma once
// The narrow waist between dispatch and the function runner. Every query, mutation, isolate
// action and HTTP action is handed to the function runner here, under the concurrency permit of
// its kind, held for exactly the function runner call; the run's final transaction (its reads,
// writes and statistics) is then merged back into the caller's transaction.
//
// Two routers exist per deployment (the runner's own and the query cache's); they share the
// function runner and the three limiters, so a query run directly and one run by the cache on a
// miss compete for the same permits. A router is immutable after construction.
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "application/application_function_runner/limiter.h"
#include "common/execution_context/execution_context.h"
#include "common/functions/udf_type.h"
#include "common/query/cursor.h"
#include "common/runtime/runtime.h"
#include "database/database.h"
#include "database/transaction.h"
#include "function_runner/function_runner.h"
#include "udf/action_outcome.h"
#include "udf/http_action.h"
#include "udf/validation.h"

namespace quorva::application::application_function_runner {

using function_runner::EnvironmentVariables;
using function_runner::FunctionOutcome;
using function_runner::LogLineSender;

class FunctionRouter {
 public:
  FunctionRouter(std::shared_ptr<function_runner::FunctionRunner> function_runner,
                 std::shared_ptr<Limiter> query_limiter, std::shared_ptr<Limiter> mutation_limiter,
                 std::shared_ptr<Limiter> action_limiter, runtime::RuntimePtr runtime,
                 database::Database database, EnvironmentVariables system_env_vars);

  // Runs a query or mutation in the caller's transaction (waiting for a permit at most the
  // limiter's time-out) and returns the transaction with the run merged into it, and the
  // outcome. Any other kind fails at once, before any permit or metric.
  runtime::Future<std::pair<database::Transaction, FunctionOutcome>> execute_query_or_mutation(
      database::Transaction tx, udf::ValidatedPathAndArgs path_and_args, UdfType udf_type,
      common::query::QueryJournal journal,
      common::execution_context::ExecutionContext context) const;

  // Runs an isolate action. `wait_for_permit` (scheduled-job and cron runs) waits for the permit
  // without time-out. The transaction only supplies the identity and the snapshot timestamp.
  runtime::Future<udf::ActionOutcome> execute_action(
      database::Transaction tx, udf::ValidatedPathAndArgs path_and_args, LogLineSender log_sender,
      common::execution_context::ExecutionContext context, bool wait_for_permit) const;

  // Runs an HTTP action under the action limiter, with its time-out.
  runtime::Future<udf::HttpActionOutcome> execute_http_action(
      database::Transaction tx, function_runner::HttpActionMetadata http_metadata,
      LogLineSender log_sender, common::execution_context::ExecutionContext context) const;

  const std::shared_ptr<function_runner::FunctionRunner>& function_runner() const {
    return function_runner_;
  }
  const std::shared_ptr<Limiter>& query_limiter() const { return query_limiter_; }
  const std::shared_ptr<Limiter>& mutation_limiter() const { return mutation_limiter_; }
  const std::shared_ptr<Limiter>& action_limiter() const { return action_limiter_; }
  const EnvironmentVariables& system_env_vars() const { return system_env_vars_; }

 private:
  struct RunResult {
    std::optional<database::Transaction> transaction;
    FunctionOutcome outcome;
  };
  // The shared core: snapshot, permit, the function runner call, usage and the merge back.
  runtime::Future<RunResult> function_runner_execute(
      database::Transaction tx, std::optional<function_runner::FunctionMetadata> function_metadata,
      std::optional<function_runner::HttpActionMetadata> http_metadata, UdfType udf_type,
      std::optional<LogLineSender> log_sender, common::execution_context::ExecutionContext context,
      bool wait_for_permit) const;
  Limiter& limiter_for(UdfType udf_type) const;

  std::shared_ptr<function_runner::FunctionRunner> function_runner_;
  std::shared_ptr<Limiter> query_limiter_;
  std::shared_ptr<Limiter> mutation_limiter_;
  std::shared_ptr<Limiter> action_limiter_;
  runtime::RuntimePtr runtime_;
  database::Database database_;
  EnvironmentVariables system_env_vars_;
};

}  // namespace quorva::application::application_function_runner
