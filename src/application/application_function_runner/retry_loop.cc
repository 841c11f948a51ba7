// g++ 12 misreads the coroutine frames of asio awaitables as mismatched allocations.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/application_function_runner/retry_loop.h"

#include <memory>
#include <optional>
#include <utility>

#include "application/application_function_runner/application_function_runner.h"
#include "application/application_function_runner/metrics.h"
#include "application/application_function_runner/session_request_status.h"
#include "base/log/log.h"
#include "common/functions/udf_identifier.h"
#include "common/identity/inert_identity.h"
#include "common/knobs/knobs.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "errors/error_chain.h"

namespace quorva::application::application_function_runner {

namespace {
constexpr std::string_view kTarget = "application::application_function_runner";

bool is_system_or_admin(const Identity& identity) {
  return std::holds_alternative<Identity::System>(identity.variant()) ||
         std::holds_alternative<Identity::InstanceAdmin>(identity.variant());
}
}  // namespace

MutationRetryBudget MutationRetryBudget::from_knobs() {
  auto millis = [](std::chrono::milliseconds ms) {
    return sync_types::Duration::from_millis(static_cast<uint64_t>(ms.count()));
  };
  return MutationRetryBudget(static_cast<uint32_t>(*common::knobs::UDF_EXECUTOR_OCC_MAX_RETRIES),
                             millis(*common::knobs::UDF_EXECUTOR_OCC_INITIAL_BACKOFF),
                             millis(*common::knobs::UDF_EXECUTOR_OCC_MAX_BACKOFF));
}

sync_types::Duration MutationRetryBudget::fail(runtime::Runtime& rt) {
  auto rng = rt.rng();
  return backoff_.fail(*rng);
}

common::components::CanonicalizedComponentFunctionPath path_for_logging(
    const common::components::PublicFunctionPath& path) {
  return path.for_logging();
}

database::WriteSource mutation_write_source(const common::components::PublicFunctionPath& path) {
  auto udf = std::make_shared<const common::functions::UdfIdentifier>(path_for_logging(path));
  return path.udf_path().module().is_system() ? database::WriteSource::system_udf(std::move(udf))
                                              : database::WriteSource::udf(std::move(udf));
}

runtime::Future<MutationResult> ApplicationFunctionRunner::retry_mutation(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, std::optional<SessionRequestIdentifier> mutation_identifier,
    FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::retry_mutation::{{"
      "closure}}");
  quorva::metrics::StatusTimer timer = metrics::mutation_timer();
  std::optional<MutationResult> result;
  try {
    result.emplace(co_await _retry_mutation(std::move(request), std::move(path), std::move(args),
                                            std::move(identity), std::move(mutation_identifier),
                                            std::move(caller), mutation_queue_length));
  } catch (const errors::Error& e) {
    timer.finish_with(errors::metric_status_label_value(e));
    throw;
  }
  timer.finish();
  co_return std::move(*result);
}

runtime::Future<MutationResult> ApplicationFunctionRunner::_retry_mutation(
    RequestContext request, PublicFunctionPath path, sync_types::SerializedArgs args,
    Identity identity, std::optional<SessionRequestIdentifier> mutation_identifier,
    FunctionCaller caller, std::optional<uint64_t> mutation_queue_length) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::ApplicationFunctionRunner<_>::_retry_mutation::{"
      "{closure}}");
  if (path.udf_path().module().is_system() && !is_system_or_admin(identity)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("mutation"));
  }
  const database::WriteSource write_source = mutation_write_source(path);
  const CanonicalizedComponentFunctionPath logged_path = path_for_logging(path);
  const AllowedVisibility allowed = caller.allowed_visibility();
  MutationRetryBudget budget = MutationRetryBudget::from_knobs();

  while (true) {
    const uint32_t retry_count = budget.failures();
    const auto usage = database::UsageStatsTracker::make();
    const common::execution_context::ExecutionContext context =
        request.new_execution(*runtime_, caller);
    const runtime::Instant start = runtime_->monotonic_now();
    // Every attempt reads from the newest published snapshot.
    database::Transaction tx =
        co_await database_.begin_with_repeatable_ts(identity, database_.now_ts_for_reads(), usage);
    const common::identity::InertIdentity inert =
        common::identity::InertIdentity::from_identity(tx.identity());
    if (auto committed = co_await check_mutation_status(tx, mutation_identifier, inert)) {
      co_return std::move(*committed);
    }

    std::optional<std::pair<database::Transaction, udf::ValidatedUdfOutcome>> ran;
    std::optional<errors::Error> run_error;
    try {
      ran.emplace(co_await run_mutation_no_udf_log(std::move(tx), path, args, allowed, context));
    } catch (const errors::Error& e) {
      run_error.emplace(e);
    }
    if (run_error) {
      if (errors::short_msg(*run_error) == "TooManyWrites" && budget.can_retry()) {
        const sync_types::Duration delay = budget.fail(*runtime_);
        log::warn(kTarget, "Write throughput limit exceeded, retrying {} after {}",
                  write_source.debug_string(), delay.debug_string());
        co_await runtime_->wait(delay.to_chrono());
        continue;
      }
      co_await function_log_.log_mutation_system_error(*run_error, logged_path, args, identity,
                                                       start, caller, context,
                                                       mutation_queue_length, retry_count);
      throw std::move(*run_error);
    }

    database::Transaction run_tx = std::move(ran->first);
    udf::ValidatedUdfOutcome outcome = std::move(ran->second);
    ran.reset();
    if (mutation_identifier && !outcome.is_error()) {
      co_await write_mutation_status(run_tx, *mutation_identifier, outcome);
    }
    function_log::TablesTouched tables = run_tx.take_stats();
    // The execution time covers the run and the staging of the record, not the commit.
    const runtime::Duration execution_time = runtime_->monotonic_now() - start;
    const events::log_lines::LogLines log_lines = outcome.log_lines;

    if (const auto* thrown = std::get_if<errors::JsError>(&outcome.result)) {
      MutationRunError error{*thrown, log_lines};
      // Whatever the mutation staged is dropped with its transaction.
      { database::Transaction dropped = std::move(run_tx); }
      co_await function_log_.log_mutation(outcome, std::move(tables), execution_time, caller, usage,
                                          context, mutation_queue_length, retry_count);
      co_return error;
    }

    std::optional<sync_types::Timestamp> commit_ts;
    std::optional<errors::Error> commit_error;
    try {
      auto commit_span = common::tracing::Span::enter_with_local_parent(
          "database::database::Database<_>::commit_with_write_source::{{closure}}");
      commit_ts = co_await database_.commit_with_write_source(std::move(run_tx), write_source);
    } catch (const errors::Error& e) {
      commit_error.emplace(e);
    }

    if (commit_ts) {
      auto value = std::get<udf::PackedResult>(outcome.result).resolve_commit_ts(*commit_ts);
      co_await function_log_.log_mutation(outcome, std::move(tables), execution_time, caller, usage,
                                          context, mutation_queue_length, retry_count);
      metrics::log_occ_retries(budget.failures());
      co_return MutationRunReturn{std::move(value), log_lines, *commit_ts};
    }

    if (errors::is_deterministic_user_error(*commit_error)) {
      errors::JsError error = errors::JsError::from_error(std::move(*commit_error));
      outcome.result = error;
      co_await function_log_.log_mutation(outcome, std::move(tables), execution_time, caller, usage,
                                          context, mutation_queue_length, retry_count);
      metrics::log_occ_retries(budget.failures());
      co_return MutationRunError{std::move(error), log_lines};
    }

    std::optional<errors::OccInfo> occ = errors::occ_info(*commit_error);
    if (occ && budget.can_retry()) {
      const sync_types::Duration delay = budget.fail(*runtime_);
      log::warn(kTarget, "Optimistic concurrency control failed ({}), retrying {} after {}",
                commit_error->chain(), write_source.debug_string(), delay.debug_string());
      co_await runtime_->wait(delay.to_chrono());
      // Begin the next attempt only once the conflicting write is readable, so that it does not
      // read the same stale state again.
      if (auto write_ts = errors::occ_write_ts(*commit_error);
          write_ts && *write_ts && (*write_ts)->nanos > 0 && (*write_ts)->nanos <= INT64_MAX) {
        try {
          co_await database_.wait_for_write_ts(
              sync_types::Timestamp::from_write_timestamp(**write_ts));
        } catch (const errors::Error&) {
        }
      }
      occ->retry_count = retry_count;
      co_await function_log_.log_mutation_occ_error(outcome, std::move(tables), execution_time,
                                                    caller, usage, context, std::move(*occ), true,
                                                    mutation_queue_length, retry_count);
      continue;
    }

    outcome.result = errors::JsError::from_error_ref(*commit_error);
    if (occ) {
      occ->retry_count = retry_count;
      co_await function_log_.log_mutation_occ_error(outcome, std::move(tables), execution_time,
                                                    caller, usage, context, std::move(*occ), false,
                                                    mutation_queue_length, retry_count);
    } else {
      co_await function_log_.log_mutation_system_error(*commit_error, logged_path, args, identity,
                                                       start, caller, context,
                                                       mutation_queue_length, retry_count);
    }
    metrics::log_occ_retries(budget.failures());
    throw std::move(*commit_error);
  }
}

}  // namespace quorva::application::application_function_runner
