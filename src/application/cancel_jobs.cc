// g++ 12 misreads the coroutine frames' own operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "application/cancel_jobs.h"

#include "common/component_refs/component_id_text.h"
#include "common/component_refs/function_paths.h"
#include "common/knobs/knobs.h"
#include "model/modules/module_model.h"
#include "model/scheduled_jobs/scheduled_jobs.h"

namespace quorva::application {

namespace {


constexpr const char* kCancelAllJobsWriteSource = "application_cancel_all_jobs";

}  // namespace

runtime::Future<Audited<uint64_t>> cancel_jobs_batch(database::Transaction& transaction,
                                                     CancelAllJobsScope scope, uint64_t max_jobs) {
  // The event names the swept component; a function's jobs are those of the function's own
  // component path, which may be another than the swept component's.
  common::components::ComponentPath path =
      transaction.component_registry().must_component_path(scope.component, transaction.reads());
  std::optional<common::components::CanonicalizedComponentFunctionPath> function;
  if (scope.function.has_value()) {
    function = common::components::CanonicalizedComponentFunctionPath{
        scope.function_component.value_or(common::components::ComponentPath::root()),
        *scope.function};
  }
  model::scheduled_jobs::SchedulerModel scheduler(
      transaction, model::modules::component_namespace(scope.component));
  const uint64_t count =
      co_await scheduler.cancel_all(std::move(function), scope.start, scope.end, max_jobs);
  AuditLogEvents events;
  if (count > 0) {
    events.push_back(DeploymentAuditLogEvent{model::deployment_audit_log::audit_events::CancelAllScheduledFunctions{
        common::components::serialize_to_string(scope.component), std::move(path)}});
  }
  co_return Audited<uint64_t>{count, std::move(events)};
}

runtime::Future<std::vector<uint64_t>> cancel_all_jobs_in_batches(
    const database::Database& db, events::LogSender& log_sender,
    common::identity::Identity identity, RequestMetadata request, CancelAllJobsScope scope,
    uint64_t batch_size) {
  std::vector<uint64_t> batches;
  while (true) {
    auto batch = [&scope, batch_size](database::Transaction& tx) {
      return cancel_jobs_batch(tx, scope, batch_size);
    };
    common::identity::Identity caller = identity;
    RequestMetadata metadata = request;
    database::WriteSource source = database::WriteSource::system(kCancelAllJobsWriteSource);
    database::OccRetryResult<Audited<uint64_t>> committed =
        co_await execute_with_audit_log_events_and_occ_retries(
            db, log_sender, std::move(caller), std::move(metadata), std::move(source), batch);
    const uint64_t count = committed.value.first;
    batches.push_back(count);
    // A batch that cancelled nothing ends the loop too: with a batch size of 0 every batch is
    // empty, and "fewer than the batch size" would never come.
    if (count < batch_size || count == 0) co_return batches;
  }
}

runtime::Future<std::vector<uint64_t>> cancel_all_jobs(const database::Database& db,
                                                       events::LogSender& log_sender,
                                                       common::identity::Identity identity,
                                                       RequestMetadata request,
                                                       CancelAllJobsScope scope) {
  const uint64_t batch_size = common::knobs::MAX_JOBS_CANCEL_BATCH.get();
  co_return co_await cancel_all_jobs_in_batches(db, log_sender, std::move(identity),
                                                std::move(request), std::move(scope), batch_size);
}

runtime::Future<void> Application::cancel_all_jobs(
    Identity identity, RequestMetadata request_metadata, common::components::ComponentId component,
    std::optional<sync_types::CanonicalizedUdfPath> function_path,
    std::optional<sync_types::Timestamp> window_start,
    std::optional<sync_types::Timestamp> window_end) const {
  CancelAllJobsScope scope{std::move(component), std::move(function_path), window_start,
                           window_end};
  (void)co_await ::quorva::application::cancel_all_jobs(
      database_, audit_log_sender(*this), std::move(identity), std::move(request_metadata),
      std::move(scope));
}

runtime::Future<std::pair<uint64_t, std::vector<DeploymentAuditLogEvent>>>
Application::_cancel_all_jobs(database::Transaction& tx, common::components::ComponentId component,
                              std::optional<sync_types::CanonicalizedUdfPath> function_path,
                              std::optional<sync_types::Timestamp> window_start,
                              std::optional<sync_types::Timestamp> window_end,
                              uint64_t max_jobs) const {
  CancelAllJobsScope scope{std::move(component), std::move(function_path), window_start,
                           window_end};
  co_return co_await cancel_jobs_batch(tx, std::move(scope), max_jobs);
}

}  // namespace quorva::application
