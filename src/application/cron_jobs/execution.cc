#include "application/cron_jobs/execution.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "application/cron_jobs/metrics.h"
#include "base/log/log.h"
#include "base/text/utf8.h"
#include "common/component_refs/component_id_text.h"
#include "common/errors/report.h"
#include "common/identity/inert_identity.h"
#include "common/tracing/span_helpers.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/cron_jobs/cron_model.h"
#include "model/cron_jobs/next_ts.h"
#include "model/modules/function_metadata.h"
#include "sync_types/backoff.h"

namespace quorva::application::cron_jobs {

namespace {

using common::components::CanonicalizedComponentFunctionPath;
using common::functions::FunctionCaller;
using common::functions::UdfType;
using common::identity::Identity;
using common::identity::InertIdentity;
using model::cron_jobs::CronJob;
using model::cron_jobs::CronJobLogLines;
using model::cron_jobs::CronJobStatus;
using model::cron_jobs::CronModel;

constexpr std::string_view kTarget = "application::cron_jobs";
constexpr std::string_view kTransientActionError = "Transient error while executing action";

sync_types::Backoff cron_backoff() {
  return sync_types::Backoff(sync_types::Duration::from_millis(500),
                             sync_types::Duration::from_secs(15));
}

double seconds(runtime::Duration d) {
  return static_cast<double>(d.count() / 1'000'000'000) +
         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

CanonicalizedComponentFunctionPath function_path(database::Transaction& tx, const CronJob& job) {
  common::components::ComponentPath component =
      database::bootstrap_model::BootstrapComponentsModel(tx).must_component_path(job.component);
  return CanonicalizedComponentFunctionPath{std::move(component), job.cron_spec.udf_path};
}

common::execution_context::ExecutionContext new_context(runtime::Runtime& rt) {
  return common::execution_context::ExecutionContext::new_context(
      rt, common::execution_context::RequestId::new_id(rt), {}, FunctionCaller::Cron{});
}

}  // namespace

model::cron_jobs::CronJobResult truncate_result(const value::PendingValue& value) {
  std::string rendered =
      value.as_resolved() ? value.as_resolved()->display() : value.to_uncommitted_json_string();
  if (rendered.size() <= kMaxResultBytes) return model::cron_jobs::CronResultDefault{value};
  rendered.resize(text::utf8_prefix(rendered, kMaxResultBytes).size());
  return model::cron_jobs::CronResultTruncated{std::move(rendered)};
}

CronJobLogLines truncate_log_lines(const events::log_lines::LogLines& lines) {
  CronJobLogLines out;
  size_t total = 0;
  for (const events::log_lines::LogLine& line : lines.lines()) {
    for (std::string& text : line.to_pretty_strings()) {
      if (total + text.size() > kMaxLogLineBytes) {
        out.is_truncated = true;
        return out;
      }
      total += text.size();
      out.log_lines.push_back(std::move(text));
    }
  }
  return out;
}

runtime::Future<value::ResolvedDocumentId> CronJobContext::execute_job(CronJob job) const {
  sync_types::Backoff backoff = cron_backoff();
  for (;;) {
    std::unique_ptr<runtime::Rng> span_rng = runtime_->rng();
    common::tracing::Span span =
        common::tracing::get_sampled_span(instance_name_, "crons/run_function", *span_rng);
    const uint32_t failures = backoff.failures();
    std::optional<errors::Error> failure;
    try {
      (void)co_await run_function(job, failures);
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) {
      metrics::log_cron_job_success(failures);
      co_return job.id;
    }
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    log::error(kTarget, "System error executing job {} in {}: {}, sleeping {}", job.id.display(),
               common::components::debug_string(job.component), job.name.as_str(),
               runtime::format_duration_short(delay.to_chrono()));
    co_await errors::report_error(*failure);
    metrics::log_cron_job_failure(*failure);
    co_await runtime_->wait(delay.to_chrono());
  }
}

runtime::Future<std::optional<database::Transaction>> CronJobContext::new_transaction_for_job_state(
    const CronJob& job, std::shared_ptr<database::UsageStatsTracker> usage) const {
  database::Transaction tx = co_await database_.begin_with_repeatable_ts(
      Identity::unknown(), database_.now_ts_for_reads(), std::move(usage));
  std::optional<CronJob> current = co_await CronModel(tx, job.component).get(job.id);
  if (!current || !(*current == job)) co_return std::nullopt;
  co_return std::move(tx);
}

runtime::Future<value::ResolvedDocumentId> CronJobContext::run_function(
    CronJob job, uint32_t mutation_retry_count) const {
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
  std::optional<database::Transaction> found = co_await new_transaction_for_job_state(job, usage);
  if (!found) co_return job.id;
  database::Transaction tx = std::move(*found);
  const CanonicalizedComponentFunctionPath path = function_path(tx, job);
  log::debug(kTarget, "Executing {}!", job.cron_spec.udf_path.to_string());
  std::optional<model::modules::AnalyzedFunction> function;
  try {
    function.emplace(co_await model::modules::get_metadata_for_function(tx, path));
  } catch (errors::Error& e) {
    if (!errors::is_deterministic_user_error(e)) throw;
    throw errors::Error(fmt::format(
        "Cron trying to execute missing function. This should have been checked during analyze. "
        "Error: {}",
        e.display()));
  }
  switch (function->udf_type()) {
    case UdfType::Mutation:
      co_await handle_mutation(std::move(tx), job, usage, mutation_retry_count);
      co_return job.id;
    case UdfType::Action:
      co_await handle_action(std::move(tx), job, usage);
      co_return job.id;
    case UdfType::Query:
    case UdfType::HttpAction:
      break;
  }
  throw errors::Error(fmt::format(
      "Cron trying to execute {} which is a {} function. This should have been checked during "
      "analyze.",
      job.cron_spec.udf_path.to_string(), common::functions::to_string(function->udf_type())));
}

runtime::Future<void> CronJobContext::complete_job_run(
    const Identity& identity, database::Transaction& tx, const CronJob& job, UdfType udf_type,
    const common::execution_context::ExecutionContext& context,
    std::optional<uint32_t> mutation_retry_count) const {
  const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(runtime_->system_time());
  const sync_types::Timestamp prev = job.next_ts;
  std::unique_ptr<runtime::Rng> rng = runtime_->rng();
  sync_types::Timestamp next =
      model::cron_jobs::compute_next_ts(job.cron_spec.cron_schedule, prev, now, *rng);
  const sync_types::Timestamp first = next;
  const CanonicalizedComponentFunctionPath path = function_path(tx, job);
  int64_t skipped = 0;
  while (next < now) {
    ++skipped;
    std::unique_ptr<runtime::Rng> step = runtime_->rng();
    next = model::cron_jobs::compute_next_ts(job.cron_spec.cron_schedule, next, now, *step);
  }
  CronModel model(tx, job.component);
  if (skipped > 0) {
    const std::string message =
        fmt::format("Skipping {} run(s) of job {} because multiple scheduled runs are in the past",
                    skipped, job.id.developer_id.encode());
    log::info(kTarget, "{}", message);
    errors::Error error =
        errors::into_error(errors::ErrorMetadata::bad_request("SkippingPastScheduledRuns", message));
    const FunctionCaller caller = FunctionCaller::Cron{};
    if (udf_type == UdfType::Mutation) {
      if (!mutation_retry_count) throw errors::Error("Mutations should have mutation_retry_count set");
      co_await function_log_.log_mutation_system_error(
          error, path, job.cron_spec.udf_args, identity, runtime_->monotonic_now(), caller, context,
          std::nullopt, *mutation_retry_count);
    } else if (udf_type == UdfType::Action) {
      if (mutation_retry_count) throw errors::Error("Actions should not have mutation_retry_count set");
      co_await function_log_.log_action_system_error(error, path, job.cron_spec.udf_args, identity,
                                                     runtime_->monotonic_now(), caller, context);
      log::error(kTarget, "{}", error.chain());
    } else {
      throw errors::Error("Executing unexpected function type as a cron");
    }
    CronJob at_first = job;
    at_first.next_ts = first;
    // Braced temporaries stay out of co_await expressions: g++ 12 destroys them twice.
    CronJobStatus canceled = model::cron_jobs::CronStatusCanceled{skipped};
    co_await model.insert_cron_job_log(at_first, std::move(canceled), CronJobLogLines(), 0.0);
  }
  model::cron_jobs::CronNextRun next_run{
      job.id.developer_id, model::cron_jobs::CronJobState{model::cron_jobs::CronPending{}}, prev,
      next};
  co_await model.update_job_state(std::move(next_run));
}

runtime::Future<void> CronJobContext::handle_mutation(
    database::Transaction tx, CronJob job, std::shared_ptr<database::UsageStatsTracker> usage,
    uint32_t mutation_retry_count) const {
  const runtime::Instant start = runtime_->monotonic_now();
  const Identity identity = tx.identity();
  const FunctionCaller caller = FunctionCaller::Cron{};
  const CanonicalizedComponentFunctionPath path = function_path(tx, job);
  const sync_types::SerializedArgs& args = job.cron_spec.udf_args;
  const common::execution_context::ExecutionContext context = new_context(*runtime_);
  co_await CronModel(tx, job.component).apply_job_log_retention(job.name, 4);

  std::optional<std::pair<database::Transaction, udf::ValidatedUdfOutcome>> ran;
  std::optional<errors::Error> run_error;
  try {
    ran.emplace(co_await runner_->run_mutation_no_udf_log(std::move(tx), path, args,
                                                          caller.allowed_visibility(), context));
  } catch (errors::Error& e) {
    run_error.emplace(std::move(e));
  }

  std::optional<udf::ValidatedUdfOutcome> outcome;
  function_log::TablesTouched tables;
  runtime::Duration execution_time{0};
  if (run_error) {
    if (errors::short_msg(*run_error) == "TooManyWrites") {
      co_await function_log_.log_mutation_write_throughput_error(
          *run_error, path, args, identity, start, caller, context, std::nullopt,
          mutation_retry_count);
      throw std::move(*run_error);
    }
    if (!errors::is_deterministic_user_error(*run_error)) {
      co_await function_log_.log_mutation_system_error(*run_error, path, args, identity, start,
                                                       caller, context, std::nullopt,
                                                       mutation_retry_count);
      throw std::move(*run_error);
    }
    outcome.emplace(udf::ValidatedUdfOutcome::from_error(
        errors::JsError::from_error_ref(*run_error), path, args,
        InertIdentity::from_identity(identity), *runtime_, std::nullopt));
    execution_time = runtime_->monotonic_now() - start;
  } else {
    database::Transaction run_tx = std::move(ran->first);
    outcome.emplace(std::move(ran->second));
    ran.reset();
    tables = run_tx.take_stats();
    execution_time = runtime_->monotonic_now() - start;
    if (const auto* packed = std::get_if<udf::PackedResult>(&outcome->result)) {
      std::optional<value::PendingValue> value;
      try {
        value.emplace(packed->unpack());
      } catch (errors::Error& e) {
        throw errors::wrap_error_message(std::move(e), [&](const std::string& old) {
          return fmt::format("Cron job {} result invalid: {}", path.udf_path.to_string(), old);
        });
      }
      model::cron_jobs::CronJobResult result = truncate_result(*value);
      CronJobLogLines lines = truncate_log_lines(outcome->log_lines);
      CronJobStatus success = model::cron_jobs::CronStatusSuccess{std::move(result)};
      co_await CronModel(run_tx, job.component)
          .insert_cron_job_log(job, std::move(success), std::move(lines), seconds(execution_time));
      co_await complete_job_run(identity, run_tx, job, UdfType::Mutation, context,
                                mutation_retry_count);
      std::optional<errors::Error> commit_error;
      try {
        (void)co_await database_.commit_with_write_source(std::move(run_tx),
                                                          "cron_commit_mutation");
      } catch (errors::Error& e) {
        commit_error.emplace(std::move(e));
      }
      if (!commit_error) {
        co_await function_log_.log_mutation(*outcome, std::move(tables), execution_time, caller,
                                            usage, context, std::nullopt, mutation_retry_count);
        co_return;
      }
      if (!errors::is_deterministic_user_error(*commit_error)) {
        if (std::optional<errors::OccInfo> occ = errors::occ_info(*commit_error)) {
          co_await function_log_.log_mutation_occ_error(*outcome, std::move(tables),
                                                        execution_time, caller, usage, context,
                                                        std::move(*occ), true, std::nullopt,
                                                        mutation_retry_count);
        }
        throw std::move(*commit_error);
      }
      outcome->result = errors::JsError::from_error_ref(*commit_error);
    } else {
      // The mutation threw: its writes go with the transaction.
      database::Transaction dropped = std::move(run_tx);
    }
  }

  // The developer's error: the run is recorded in a transaction of its own.
  std::optional<database::Transaction> again = co_await new_transaction_for_job_state(job, usage);
  if (!again) co_return;
  database::Transaction error_tx = std::move(*again);
  const errors::JsError& js = std::get<errors::JsError>(outcome->result);
  CronJobStatus failed = model::cron_jobs::CronStatusErr{js.to_string()};
  CronJobLogLines failed_lines = truncate_log_lines(outcome->log_lines);
  co_await CronModel(error_tx, job.component)
      .insert_cron_job_log(job, std::move(failed), std::move(failed_lines), seconds(execution_time));
  co_await complete_job_run(identity, error_tx, job, UdfType::Mutation, context,
                            mutation_retry_count);
  (void)co_await database_.commit_with_write_source(std::move(error_tx), "cron_save_mutation_error");
  co_await function_log_.log_mutation(*outcome, std::move(tables), execution_time, caller, usage,
                                      context, std::nullopt, mutation_retry_count);
}

runtime::Future<void> CronJobContext::complete_action_run(
    const Identity& identity, const CronJob& job, CronJobStatus status, CronJobLogLines lines,
    double execution_time, common::execution_context::ExecutionContext context,
    std::shared_ptr<database::UsageStatsTracker> usage) const {
  std::optional<database::Transaction> found =
      co_await new_transaction_for_job_state(job, std::move(usage));
  if (!found) co_return;
  database::Transaction tx = std::move(*found);
  co_await CronModel(tx, job.component)
      .insert_cron_job_log(job, std::move(status), std::move(lines), execution_time);
  co_await complete_job_run(identity, tx, job, UdfType::Action, context, std::nullopt);
  (void)co_await database_.commit_with_write_source(std::move(tx), "cron_complete_action");
}

runtime::Future<void> CronJobContext::handle_action(
    database::Transaction tx, CronJob job,
    std::shared_ptr<database::UsageStatsTracker> usage) const {
  const Identity identity = tx.identity();
  const FunctionCaller caller = FunctionCaller::Cron{};
  const CanonicalizedComponentFunctionPath path = function_path(tx, job);

  if (const auto* running = std::get_if<model::cron_jobs::CronInProgress>(&job.state)) {
    // Started before and never recorded: it is not run a second time.
    common::execution_context::ExecutionContext context = new_context(*runtime_);
    context.request_id = common::execution_context::RequestId::from_str(running->request_id);
    context.execution_id = running->execution_id.id;
    const errors::JsError error(std::string{kTransientActionError});
    CronJobStatus transient = model::cron_jobs::CronStatusErr{error.to_string()};
    co_await CronModel(tx, job.component)
        .insert_cron_job_log(job, std::move(transient), CronJobLogLines(), 0.0);
    co_await complete_job_run(identity, tx, job, UdfType::Action, context, std::nullopt);
    (void)co_await database_.commit_with_write_source(std::move(tx), "cron_finish_action");
    errors::Error as_error = error.to_error();
    co_await function_log_.log_action_system_error(as_error, path, job.cron_spec.udf_args, identity,
                                                   runtime_->monotonic_now(), caller, context);
    co_await errors::report_error(as_error);
    co_return;
  }

  const common::execution_context::ExecutionContext context = new_context(*runtime_);
  CronJob updated = job;
  updated.state = model::cron_jobs::CronJobState{model::cron_jobs::CronInProgress{
      context.request_id.as_str(), model::scheduled_jobs::StoredExecutionId{context.execution_id}}};
  co_await CronModel(tx, job.component).update_job_state(updated.cron_next_run());
  (void)co_await database_.commit_with_write_source(std::move(tx), "cron_in_progress");

  function_log::ActionCompletion completion = co_await runner_->run_action_no_udf_log(
      path, job.cron_spec.udf_args, identity, caller, usage, context, /*wait_for_permit=*/true);

  CronJobLogLines lines = truncate_log_lines(completion.log_lines);
  CronJobStatus status = model::cron_jobs::CronStatusErr{""};
  if (const auto* thrown = std::get_if<errors::JsError>(&completion.outcome.result)) {
    status = model::cron_jobs::CronStatusErr{thrown->to_string()};
  } else {
    const auto& packed =
        std::get<value::JsonPackedValue<value::QuorvaValue>>(completion.outcome.result);
    std::optional<value::PendingValue> value;
    try {
      value.emplace(value::PendingValue(packed.unpack()));
    } catch (errors::Error& e) {
      throw errors::wrap_error_message(std::move(e), [&](const std::string& old) {
        return fmt::format("Cron job {} result invalid: {}", path.udf_path.to_string(), old);
      });
    }
    status = model::cron_jobs::CronStatusSuccess{truncate_result(*value)};
  }
  const double execution_time = seconds(completion.execution_time);

  sync_types::Backoff backoff = cron_backoff();
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await complete_action_run(identity, updated, status, lines, execution_time, context,
                                   usage);
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) break;
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    log::error(kTarget, "Failed to update action state, sleeping {}",
               runtime::format_duration_short(delay.to_chrono()));
    co_await errors::report_error(*failure);
    co_await runtime_->wait(delay.to_chrono());
  }
  co_await function_log_.log_action(std::move(completion), usage);
}

}  // namespace quorva::application::cron_jobs
