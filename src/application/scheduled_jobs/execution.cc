#include "application/scheduled_jobs/execution.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "application/scheduled_jobs/metrics.h"
#include "base/log/log.h"
#include "common/errors/report.h"
#include "common/identity/inert_identity.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/components.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/modules/function_metadata.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "sync_types/backoff.h"

namespace quorva::application::scheduled_jobs {

namespace {

using common::functions::FunctionCaller;
using common::functions::UdfType;
using common::identity::Identity;
using common::identity::InertIdentity;
using model::scheduled_jobs::ScheduledJob;
using model::scheduled_jobs::ScheduledJobMetadata;
using model::scheduled_jobs::ScheduledJobState;
using model::scheduled_jobs::SchedulerModel;

constexpr std::string_view kTarget = "application::scheduled_jobs";
constexpr std::string_view kTransientActionError = "Transient error while executing action";

sync_types::Duration millis(std::chrono::milliseconds ms) {
  return sync_types::Duration::from_millis(static_cast<uint64_t>(ms.count()));
}

sync_types::Backoff job_backoff() {
  return sync_types::Backoff(
      millis(*common::knobs::SCHEDULED_JOB_INITIAL_BACKOFF),
      sync_types::Duration::from_secs(
          static_cast<uint64_t>(common::knobs::SCHEDULED_JOB_MAX_BACKOFF->count())));
}

// A zero draw: used only to count failures into a backoff without sleeping.
struct ZeroSource final : sync_types::RandomSource {
  uint32_t next_u32() override { return 0; }
};

// A backoff that has already seen `failures` failures. The delay of the next failure depends on
// the count only up to 32 (beyond it the cap stays at its largest), so at most 32 are replayed.
sync_types::Backoff backoff_after(uint32_t failures) {
  sync_types::Backoff backoff = job_backoff();
  ZeroSource zero;
  for (uint32_t i = 0; i < std::min<uint32_t>(failures, 32); ++i) (void)backoff.fail(zero);
  return backoff;
}

uint32_t failure_count(const ScheduledJobMetadata& job) {
  const uint64_t sum =
      static_cast<uint64_t>(job.attempts.system_errors) + job.attempts.occ_errors;
  return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
}

std::string delay_text(sync_types::Duration d) { return runtime::format_duration_short(d.to_chrono()); }

sync_types::SerializedArgs args_of(const ScheduledJob& job) {
  return sync_types::SerializedArgs::from_slice(std::string_view(
      reinterpret_cast<const char*>(job.udf_args_bytes.data()), job.udf_args_bytes.size()));
}

FunctionCaller scheduler_caller(const value::TableNamespace& ns, value::ResolvedDocumentId id) {
  common::components::ComponentId component =
      ns.is_global() ? common::components::ComponentId::root() : *ns.component_id();
  return FunctionCaller::Scheduler{common::functions::ScheduledJobRef{component, id.developer_id}};
}

}  // namespace

std::string unsupported_function_type_message(const sync_types::CanonicalizedUdfPath& path,
                                              const common::components::ComponentPath& component,
                                              UdfType kind) {
  return fmt::format(
      "Unsupported function type. {} in module \"{}\"{} is defined as a {}. \"\n{}\"Only {} and {} "
      "can be scheduled.",
      path.function_name().debug_string(), path.module().as_str(), component.in_component_str(),
      common::functions::to_string(kind), std::string(28, ' '),
      common::functions::to_string(UdfType::Mutation), common::functions::to_string(UdfType::Action));
}

template <typename Expected>
runtime::Future<std::optional<std::pair<database::Transaction, ScheduledJobMetadata>>>
ScheduledJobContext::new_transaction_for_job_state(
    value::ResolvedDocumentId job_id, const Expected& expected,
    std::shared_ptr<database::UsageStatsTracker> usage) const {
  database::Transaction tx =
      co_await database_.begin_with_usage(Identity::unknown(), std::move(usage));
  std::optional<common::document::ResolvedDocument> doc = co_await tx.get(job_id);
  if (!doc) {
    if (!tx.table_mapping().id_exists(job_id.tablet_id)) co_return std::nullopt;
    throw errors::Error(
        fmt::format("Missing scheduled jobs metadata document with id {}", job_id.display()));
  }
  common::document::ParsedDocument<ScheduledJobMetadata> parsed =
      common::document::parse_document<ScheduledJobMetadata>(std::move(*doc));
  ScheduledJobMetadata read = parsed.value();
  if (!expected.matches_metadata(read)) co_return std::nullopt;
  co_return std::make_pair(std::move(tx), std::move(read));
}

template runtime::Future<std::optional<std::pair<database::Transaction, ScheduledJobMetadata>>>
ScheduledJobContext::new_transaction_for_job_state<ScheduledJobMetadata>(
    value::ResolvedDocumentId, const ScheduledJobMetadata&,
    std::shared_ptr<database::UsageStatsTracker>) const;
template runtime::Future<std::optional<std::pair<database::Transaction, ScheduledJobMetadata>>>
ScheduledJobContext::new_transaction_for_job_state<ScheduledJob>(
    value::ResolvedDocumentId, const ScheduledJob&, std::shared_ptr<database::UsageStatsTracker>) const;

runtime::Future<void> ScheduledJobContext::execute_job(ScheduledJobMetadata job,
                                                       value::ResolvedDocumentId job_id) const {
  const uint32_t failures = failure_count(job);
  std::optional<errors::Error> system_error;
  try {
    co_await run_function(job, job_id);
  } catch (errors::Error& e) {
    system_error.emplace(std::move(e));
  }
  if (!system_error) {
    metrics::log_scheduled_job_success(failures);
    co_return;
  }
  metrics::log_scheduled_job_failure(*system_error, failures);
  std::optional<errors::Error> retry_error;
  try {
    co_await schedule_retry(job_id, std::move(job), std::move(*system_error));
  } catch (errors::Error& e) {
    retry_error.emplace(std::move(e));
  }
  if (retry_error) co_await errors::report_error(*retry_error);
}

runtime::Future<void> ScheduledJobContext::schedule_retry(value::ResolvedDocumentId job_id,
                                                          ScheduledJobMetadata expected,
                                                          errors::Error error) const {
  auto found = co_await new_transaction_for_job_state(job_id, expected,
                                                      database::UsageStatsTracker::make());
  if (!found) {
    co_await errors::report_error(error);
    co_return;
  }
  database::Transaction tx = std::move(found->first);
  ScheduledJobMetadata job = std::move(found->second);
  const value::TableNamespace ns = tx.table_mapping().tablet_namespace(job_id.tablet_id);
  sync_types::Backoff backoff = backoff_after(failure_count(job));
  co_await errors::report_error(error);
  job.attempts.system_errors += 1;
  std::unique_ptr<runtime::Rng> rng = runtime_->rng();
  const sync_types::Duration delay = backoff.fail(*rng);
  log::error(kTarget, "System error executing job {}, sleeping {}", job_id.display(),
             delay_text(delay));
  const sync_types::Timestamp now = sync_types::Timestamp::from_system_time(runtime_->system_time());
  job.next_ts = now.add(delay);
  co_await SchedulerModel(tx, ns).replace(job_id, std::move(job));
  (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_system_error");
}

runtime::Future<void> ScheduledJobContext::run_function(ScheduledJobMetadata job,
                                                        value::ResolvedDocumentId job_id) const {
  std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
  auto found = co_await new_transaction_for_job_state(job_id, job, usage);
  if (!found) co_return;
  database::Transaction tx = std::move(found->first);
  log::debug(kTarget, "Executing '{}'{}!", job.path.udf_path.to_string(),
             job.path.component.in_component_str());
  const Identity identity = tx.identity();
  const value::TableNamespace ns = tx.table_mapping().tablet_namespace(job_id.tablet_id);
  const FunctionCaller caller = scheduler_caller(ns, job_id);
  SchedulerModel model(tx, ns);
  common::document::ParsedDocument<ScheduledJobMetadata> as_doc(
      job_id, common::document::CreationTime::try_from(0.0), job);
  ScheduledJob loaded = co_await model.scheduled_job_from_metadata(std::move(as_doc));

  std::optional<model::modules::AnalyzedFunction> function;
  std::optional<errors::Error> lookup_error;
  try {
    function.emplace(co_await model::modules::get_metadata_for_function(tx, loaded.path));
  } catch (errors::Error& e) {
    const std::string_view tag = errors::short_msg(e);
    if (tag != "ModuleNotFound" && tag != "FunctionNotFound") throw;
    lookup_error.emplace(std::move(e));
  }

  if (lookup_error) {
    co_await model.complete(job_id, ScheduledJobState::failed(errors::user_facing_message(*lookup_error)));
    (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_analyze_failure");
    const common::execution_context::ExecutionContext context =
        common::execution_context::ExecutionContext::new_context(
            *runtime_, common::execution_context::RequestId::new_id(*runtime_), {}, caller);
    const sync_types::SerializedArgs args = args_of(loaded);
    (void)loaded.udf_args();
    const runtime::Instant start = runtime_->monotonic_now();
    co_await function_log_.log_mutation_system_error(*lookup_error, loaded.path, args, identity,
                                                     start, caller, context, std::nullopt,
                                                     std::nullopt);
    co_return;
  }

  switch (function->udf_type()) {
    case UdfType::Mutation: {
      { database::Transaction dropped = std::move(tx); }
      co_await handle_mutation(std::move(loaded), job_id, caller);
      co_return;
    }
    case UdfType::Action:
      co_await handle_action(std::move(tx), std::move(loaded), job_id, caller, usage);
      co_return;
    case UdfType::Query:
    case UdfType::HttpAction:
      break;
  }

  const UdfType kind = function->udf_type();
  const std::string message =
      unsupported_function_type_message(loaded.path.udf_path, loaded.path.component, kind);
  co_await model.complete(job_id, ScheduledJobState::failed(message));
  (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_bad_udf");
  errors::Error error = errors::into_error(
      errors::ErrorMetadata::bad_request("UnsupportedScheduledFunctionType", message));
  const common::execution_context::ExecutionContext context =
      common::execution_context::ExecutionContext::new_context(
          *runtime_, common::execution_context::RequestId::new_id(*runtime_), {}, caller);
  const sync_types::SerializedArgs args = args_of(loaded);
  (void)loaded.udf_args();
  const runtime::Instant start = runtime_->monotonic_now();
  if (kind == UdfType::Query) {
    co_await function_log_.log_query_system_error(error, loaded.path, args, identity, start, caller,
                                                  context);
  } else {
    co_await function_log_.log_action_system_error(error, loaded.path, args, identity, start,
                                                   caller, context);
  }
}

runtime::Future<void> ScheduledJobContext::handle_mutation(ScheduledJob job,
                                                           value::ResolvedDocumentId job_id,
                                                           FunctionCaller caller) const {
  sync_types::Backoff backoff(millis(*common::knobs::SCHEDULER_OCC_INITIAL_BACKOFF),
                              millis(*common::knobs::SCHEDULER_OCC_MAX_BACKOFF));
  (void)job.udf_args();
  const sync_types::SerializedArgs args = args_of(job);
  const common::execution_context::RequestId request_id =
      common::execution_context::RequestId::new_id(*runtime_);

  for (;;) {
    const uint32_t attempt = backoff.failures();
    std::shared_ptr<database::UsageStatsTracker> usage = database::UsageStatsTracker::make();
    auto found = co_await new_transaction_for_job_state(job_id, job, usage);
    if (!found) co_return;
    database::Transaction tx = std::move(found->first);
    const ScheduledJobMetadata read = std::move(found->second);
    const runtime::Instant start = runtime_->monotonic_now();
    const common::execution_context::ExecutionContext context =
        common::execution_context::ExecutionContext::new_context(*runtime_, request_id, {}, caller);
    const Identity identity = tx.identity();
    const value::TableNamespace ns = tx.table_mapping().tablet_namespace(job_id.tablet_id);
    {
      ScheduledJobMetadata in_progress = read;
      in_progress.state = ScheduledJobState::in_progress(context.request_id, context.execution_id);
      co_await SchedulerModel(tx, ns).replace(job_id, std::move(in_progress));
    }

    std::optional<std::pair<database::Transaction, udf::ValidatedUdfOutcome>> ran;
    std::optional<errors::Error> run_error;
    try {
      ran.emplace(co_await runner_->run_mutation_no_udf_log(
          std::move(tx), job.path, args, caller.allowed_visibility(), context));
    } catch (errors::Error& e) {
      run_error.emplace(std::move(e));
    }

    std::optional<udf::ValidatedUdfOutcome> failed_outcome;
    function_log::TablesTouched tables;
    runtime::Duration execution_time{0};
    if (run_error) {
      if (errors::short_msg(*run_error) == "TooManyWrites") {
        co_await function_log_.log_mutation_write_throughput_error(
            *run_error, job.path, args, identity, start, caller, context, std::nullopt, attempt);
        std::unique_ptr<runtime::Rng> rng = runtime_->rng();
        co_await runtime_->wait(backoff.fail(*rng).to_chrono());
        continue;
      }
      if (!errors::is_deterministic_user_error(*run_error)) {
        co_await function_log_.log_mutation_system_error(*run_error, job.path, args, identity,
                                                         start, caller, context, std::nullopt,
                                                         attempt);
        throw std::move(*run_error);
      }
      failed_outcome.emplace(udf::ValidatedUdfOutcome::from_error(
          errors::JsError::from_error_ref(*run_error), job.path, args,
          InertIdentity::from_identity(identity), *runtime_, std::nullopt));
      execution_time = runtime_->monotonic_now() - start;
    } else {
      database::Transaction run_tx = std::move(ran->first);
      udf::ValidatedUdfOutcome outcome = std::move(ran->second);
      ran.reset();
      tables = run_tx.take_stats();
      execution_time = runtime_->monotonic_now() - start;
      if (!outcome.is_error()) {
        co_await SchedulerModel(run_tx, ns).complete(job_id, ScheduledJobState::success());
        std::optional<errors::Error> commit_error;
        try {
          (void)co_await database_.commit_with_write_source(std::move(run_tx),
                                                            "scheduled_job_mutation_success");
        } catch (errors::Error& e) {
          commit_error.emplace(std::move(e));
        }
        if (!commit_error) {
          co_await function_log_.log_mutation(outcome, std::move(tables), execution_time, caller,
                                              usage, context, std::nullopt, attempt);
          co_return;
        }
        if (errors::is_deterministic_user_error(*commit_error)) {
          outcome.result = errors::JsError::from_error_ref(*commit_error);
          failed_outcome.emplace(std::move(outcome));
        } else if (std::optional<errors::OccInfo> occ = errors::occ_info(*commit_error)) {
          metrics::log_scheduled_job_failure(*commit_error, attempt);
          co_await function_log_.log_mutation_occ_error(outcome, std::move(tables), execution_time,
                                                        caller, usage, context, std::move(*occ),
                                                        true, std::nullopt, attempt);
          std::unique_ptr<runtime::Rng> rng = runtime_->rng();
          co_await runtime_->wait(backoff.fail(*rng).to_chrono());
          continue;
        } else {
          throw std::move(*commit_error);
        }
      } else {
        // The attempt's writes and the inProgress record go with its transaction.
        { database::Transaction dropped = std::move(run_tx); }
        failed_outcome.emplace(std::move(outcome));
      }
    }

    // The developer's error: the job fails, in a transaction of its own.
    auto again = co_await new_transaction_for_job_state(job_id, read, usage);
    if (!again) co_return;
    database::Transaction fail_tx = std::move(again->first);
    const errors::JsError& js = std::get<errors::JsError>(failed_outcome->result);
    co_await SchedulerModel(fail_tx, ns).complete(job_id, ScheduledJobState::failed(js.to_string()));
    (void)co_await database_.commit_with_write_source(std::move(fail_tx),
                                                      "scheduled_job_mutation_error");
    co_await function_log_.log_mutation(*failed_outcome, std::move(tables), execution_time, caller,
                                        usage, context, std::nullopt, attempt);
    co_return;
  }
}

runtime::Future<void> ScheduledJobContext::complete_action(
    value::ResolvedDocumentId job_id, ScheduledJobMetadata expected,
    std::shared_ptr<database::UsageStatsTracker> usage, ScheduledJobState state) const {
  auto found = co_await new_transaction_for_job_state(job_id, expected, std::move(usage));
  if (!found) co_return;
  database::Transaction tx = std::move(found->first);
  const value::TableNamespace ns = tx.table_mapping().tablet_namespace(job_id.tablet_id);
  co_await SchedulerModel(tx, ns).complete(job_id, std::move(state));
  (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_complete_action");
}

runtime::Future<void> ScheduledJobContext::handle_action(
    database::Transaction lookup_tx, ScheduledJob job, value::ResolvedDocumentId job_id,
    FunctionCaller caller, std::shared_ptr<database::UsageStatsTracker> usage) const {
  const Identity identity = lookup_tx.identity();
  { database::Transaction dropped = std::move(lookup_tx); }
  auto found = co_await new_transaction_for_job_state(job_id, job, usage);
  if (!found) co_return;
  database::Transaction tx = std::move(found->first);
  ScheduledJobMetadata read = std::move(found->second);
  const value::TableNamespace ns = tx.table_mapping().tablet_namespace(job_id.tablet_id);

  if (const auto* running = std::get_if<model::scheduled_jobs::JobInProgress>(&read.state)) {
    // Started before and never recorded: it is not run a second time.
    co_await SchedulerModel(tx, ns).complete(
        job_id, ScheduledJobState::failed(std::string(kTransientActionError)));
    (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_action_error");
    common::execution_context::ExecutionContext context =
        common::execution_context::ExecutionContext::new_context(
            *runtime_, common::execution_context::RequestId::from_str(running->request_id), {},
            caller);
    context.execution_id = running->execution_id.id;
    errors::Error error = errors::JsError(std::string(kTransientActionError)).to_error();
    const sync_types::SerializedArgs args = args_of(job);
    (void)job.udf_args();
    const runtime::Instant start = runtime_->monotonic_now();
    co_await function_log_.log_action_system_error(error, job.path, args, identity, start, caller,
                                                   context);
    co_await errors::report_error(error);
    co_return;
  }
  if (!read.state.is_pending()) {
    throw errors::Error(fmt::format(
        "Invalid state for executing action. Expected Pending or InProgress, got {}",
        read.state.debug_string()));
  }

  const common::execution_context::ExecutionContext context =
      common::execution_context::ExecutionContext::new_context(
          *runtime_, common::execution_context::RequestId::new_id(*runtime_), {}, caller);
  ScheduledJobMetadata in_progress = read;
  in_progress.state = ScheduledJobState::in_progress(context.request_id, context.execution_id);
  {
    ScheduledJobMetadata written = in_progress;
    co_await SchedulerModel(tx, ns).replace(job_id, std::move(written));
  }
  (void)co_await database_.commit_with_write_source(std::move(tx), "scheduled_job_progress");

  (void)job.udf_args();
  const sync_types::SerializedArgs args = args_of(job);
  function_log::ActionCompletion completion = co_await runner_->run_action_no_udf_log(
      job.path, args, identity, caller, usage, context, /*wait_for_permit=*/true);

  ScheduledJobState state = ScheduledJobState::success();
  if (const auto* thrown = std::get_if<errors::JsError>(&completion.outcome.result)) {
    state = ScheduledJobState::failed(thrown->to_string());
  }
  sync_types::Backoff backoff = job_backoff();
  for (;;) {
    std::optional<errors::Error> failure;
    try {
      co_await complete_action(job_id, in_progress, usage, state);
    } catch (errors::Error& e) {
      failure.emplace(std::move(e));
    }
    if (!failure) break;
    std::unique_ptr<runtime::Rng> rng = runtime_->rng();
    const sync_types::Duration delay = backoff.fail(*rng);
    log::error(kTarget, "Failed to update action state, sleeping {}", delay_text(delay));
    co_await errors::report_error(*failure);
    co_await runtime_->wait(delay.to_chrono());
  }
  co_await function_log_.log_action(std::move(completion), usage);
}

}  // namespace quorva::application::scheduled_jobs
