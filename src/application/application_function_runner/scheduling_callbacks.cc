// Scheduling and cancelling functions from a running action: each in a short transaction of its
// own, committed at once and retried on conflicts.
#include <fmt/format.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>
#include <vector>

#include "application/application_function_runner/application_function_runner.h"
#include "database/usage_stats.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "udf/validation.h"
#include "udf/warnings.h"

namespace quorva::application::application_function_runner {

runtime::Future<value::DeveloperDocumentId> ApplicationFunctionRunner::schedule_job_body(
    Identity identity, common::components::ComponentId scheduling_component,
    CanonicalizedComponentFunctionPath path, sync_types::SerializedArgs args,
    runtime::UnixTimestamp scheduled_ts, common::execution_context::ExecutionContext context) {
  const value::TableNamespace ns = scheduling_component.is_root()
                                       ? value::TableNamespace::global()
                                       : value::TableNamespace::by_component(scheduling_component);
  const runtime::RuntimePtr rt = runtime_;
  const std::optional<common::functions::ScheduledJobRef> parent = context.parent_scheduled_job;
  auto attempt = [&](database::Transaction& tx)
      -> runtime::Future<std::pair<value::DeveloperDocumentId, uint64_t>> {
    std::vector<json::Value> udf_args = args.into_args();
    const runtime::UnixTimestamp now = rt->unix_timestamp();
    auto [validated, arguments] =
        co_await udf::validate_schedule_args(path, std::move(udf_args), scheduled_ts, now, tx);
    const uint64_t size = arguments.size();
    const value::DeveloperDocumentId id =
        co_await model::scheduled_jobs::VirtualSchedulerModel(tx, ns).schedule(
            std::move(validated), std::move(arguments), scheduled_ts, parent);
    co_return std::make_pair(id, size);
  };
  auto committed = co_await database_.execute_with_occ_retries(
      std::move(identity), database::UsageStatsTracker::make(),
      database::WriteSource::system("app_ostrel_schedule_job"), std::move(attempt));
  const auto& [id, size] = committed.value;
  if (std::optional<udf::SystemWarning> warning =
          udf::scheduled_arg_size_warning(size, std::nullopt)) {
    const runtime::UnixTimestamp at = runtime_->unix_timestamp();
    std::vector<events::log_lines::LogLine> lines;
    lines.push_back(std::move(*warning).into_log_line(at));
    function_log_.log_action_progress(std::move(path), at, std::move(context),
                                      events::log_lines::LogLines(std::move(lines)),
                                      ModuleEnvironment::Isolate);
  }
  co_return id;
}

runtime::Future<void> ApplicationFunctionRunner::cancel_job_body(
    Identity identity, value::DeveloperDocumentId job_id) {
  auto attempt = [job_id](database::Transaction& tx) -> runtime::Future<bool> {
    co_await model::scheduled_jobs::VirtualSchedulerModel(tx, value::TableNamespace::global())
        .cancel(job_id);
    co_return true;
  };
  (void)co_await database_.execute_with_occ_retries(
      std::move(identity), database::UsageStatsTracker::make(),
      database::WriteSource::system("app_ostrel_cancel_job"), std::move(attempt));
}

}  // namespace quorva::application::application_function_runner
