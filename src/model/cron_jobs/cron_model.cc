#include "model/cron_jobs/cron_model.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/cron_jobs/next_ts.h"

namespace quorva::model::cron_jobs {

namespace {

constexpr std::string_view kLogTarget = "model::cron_jobs";
constexpr std::string_view kCronsModule = "crons.js";

std::string debug_list(const std::vector<CronIdentifier>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i].debug_string();
  }
  return out + "]";
}

std::vector<std::string> texts(const std::vector<CronIdentifier>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(n.as_str());
  return out;
}

[[noreturn]] void no_next_run() { throw errors::Error("No next run found"); }

}  // namespace

CronModel::CronModel(database::Transaction& tx, common::components::ComponentId component)
    : tx_(tx), component_(std::move(component)), ns_(modules::component_namespace(component_)) {}

sync_types::Timestamp CronModel::now() {
  return sync_types::Timestamp::from_system_time(tx_.runtime()->system_time());
}

runtime::Future<config::CronDiff> CronModel::apply(modules::AnalyzeResults analyze_results) {
  common::tracing::Span span =
      common::tracing::Span::enter_with_local_parent("model::cron_jobs::CronModel::apply");
  std::map<CronIdentifier, CronSpec> pushed;
  auto crons = analyze_results.find(sync_types::CanonicalizedModulePath::from_str(kCronsModule));
  if (crons != analyze_results.end() && crons->second.cron_specs) {
    pushed = crons->second.cron_specs->get();
  }
  std::map<CronIdentifier, CronJobMetadataPtr> stored = co_await list_metadata();

  std::vector<CronIdentifier> added;
  std::vector<CronIdentifier> updated;
  std::vector<CronIdentifier> deleted;
  for (const auto& [name, spec] : pushed) {
    auto it = stored.find(name);
    if (it == stored.end()) {
      CronIdentifier new_name = name;
      CronSpec new_spec = spec;
      co_await create(std::move(new_name), std::move(new_spec));
      added.push_back(name);
    } else if (!((*it->second)->cron_spec == spec)) {
      CronSpec new_spec = spec;
      co_await update(it->second, std::move(new_spec));
      updated.push_back(name);
    }
  }
  for (const auto& [name, row] : stored) {
    if (pushed.contains(name)) continue;
    co_await delete_job(row);
    deleted.push_back(name);
  }
  log::info(kLogTarget, "Crons Added: {}, Updated: {}, Deleted: {}", debug_list(added),
            debug_list(updated), debug_list(deleted));
  config::CronDiff diff = config::CronDiff::make(texts(added), texts(updated), texts(deleted));
  co_return diff;
}

runtime::Future<std::map<CronIdentifier, CronJobMetadataPtr>> CronModel::list_metadata() {
  std::vector<CronJobMetadataPtr> rows =
      co_await database::query_system(tx_, ns_, database::SystemIndex<CronJobsTable>::by_id())
          .all();
  std::map<CronIdentifier, CronJobMetadataPtr> out;
  for (CronJobMetadataPtr& row : rows) {
    CronIdentifier name = (*row)->name;
    out.insert_or_assign(std::move(name), std::move(row));
  }
  co_return out;
}

runtime::Future<void> CronModel::create(CronIdentifier name, CronSpec spec) {
  const sync_types::Timestamp at = now();
  std::unique_ptr<runtime::Rng> rng = tx_.runtime()->rng();
  const sync_types::Timestamp next = compute_next_ts(spec.cron_schedule, std::nullopt, at, *rng);
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  // Temporaries stay out of co_await expressions: g++ 12 destroys them twice.
  value::QuorvaObject row = CronJobMetadata{std::move(name), std::move(spec)}.to_object();
  value::ResolvedDocumentId id =
      co_await system.insert(CronJobsTable::table_name(), std::move(row));
  value::QuorvaObject record =
      CronNextRun{id.developer_id, CronJobState{CronPending{}}, std::nullopt, next}.to_object();
  (void)co_await system.insert(CronNextRunTable::table_name(), std::move(record));
}

runtime::Future<void> CronModel::update(CronJobMetadataPtr row, CronSpec spec) {
  const CronSchedule& old_schedule = (*row)->cron_spec.cron_schedule;
  if (!(old_schedule == spec.cron_schedule)) {
    const sync_types::Timestamp at = now();
    std::unique_ptr<runtime::Rng> first_rng = tx_.runtime()->rng();
    const sync_types::Timestamp t1 = compute_next_ts(old_schedule, std::nullopt, at, *first_rng);
    std::unique_ptr<runtime::Rng> second_rng = tx_.runtime()->rng();
    const sync_types::Timestamp t2 = compute_next_ts(old_schedule, t1, t1, *second_rng);
    if (t2.secs_since_f64(at) > kUpdateMoveThresholdSecs) {
      std::optional<CronNextRunPtr> record = co_await next_run(row->id().developer_id);
      if (!record) no_next_run();
      std::unique_ptr<runtime::Rng> rng = tx_.runtime()->rng();
      CronNextRun moved = (*record)->value();
      moved.next_ts = compute_next_ts(spec.cron_schedule, std::nullopt, now(), *rng);
      co_await update_job_state(std::move(moved));
    }
  }
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  value::QuorvaObject replaced = CronJobMetadata{(*row)->name, std::move(spec)}.to_object();
  (void)co_await system.replace(row->id(), std::move(replaced));
}

runtime::Future<void> CronModel::delete_job(CronJobMetadataPtr row) {
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  (void)co_await system.delete_document(row->id());
  std::optional<CronNextRunPtr> record = co_await next_run(row->id().developer_id);
  if (!record) no_next_run();
  (void)co_await system.delete_document((*record)->id());
  CronIdentifier name = (*row)->name;
  co_await apply_job_log_retention(std::move(name), 0);
}

runtime::Future<std::optional<CronJob>> CronModel::get(value::ResolvedDocumentId id) {
  std::optional<common::document::ResolvedDocument> doc = co_await tx_.get(id);
  if (!doc) co_return std::nullopt;
  common::document::ParsedDocument<CronJobMetadata> row =
      common::document::parse_document<CronJobMetadata>(std::move(*doc));
  std::optional<CronNextRunPtr> record = co_await next_run(id.developer_id);
  if (!record) no_next_run();
  const CronNextRun& next = (*record)->value();
  CronJob job{id, component_, row->name, row->cron_spec, next.state, next.prev_ts, next.next_ts};
  co_return job;
}

runtime::Future<std::optional<CronNextRunPtr>> CronModel::next_run(
    value::DeveloperDocumentId cron_job_id) {
  std::vector<CronNextRunPtr> rows =
      co_await database::query_system(tx_, ns_, CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID())
          .eq_str(cron_job_id.encode())
          .all();
  if (rows.size() > 1) throw errors::Error("Received more than one value for query");
  if (rows.empty()) co_return std::nullopt;
  co_return std::move(rows.front());
}

runtime::Future<void> CronModel::update_job_state(CronNextRun next) {
  std::optional<CronNextRunPtr> record = co_await next_run(next.cron_job_id);
  if (!record) no_next_run();
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  value::QuorvaObject replaced = next.to_object();
  (void)co_await system.replace((*record)->id(), std::move(replaced));
}

runtime::Future<void> CronModel::insert_cron_job_log(const CronJob& job, CronJobStatus status,
                                                     CronJobLogLines log_lines,
                                                     double execution_time) {
  CronJobLog log{job.name,          job.next_ts,          job.cron_spec.udf_path,
                 job.cron_spec.udf_args, std::move(status), std::move(log_lines),
                 execution_time};
  value::PendingValue row = log.to_pending();
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  (void)co_await system.insert_metadata_pending(CronJobLogsTable::table_name(), std::move(row));
  CronIdentifier name = job.name;
  co_await apply_job_log_retention(std::move(name), kCronJobLogsKept);
}

runtime::Future<void> CronModel::apply_job_log_retention(CronIdentifier name, uint64_t limit) {
  using LogRow = database::SystemRecordPtr<CronJobLogsTable>;
  std::vector<LogRow> rows =
      co_await database::query_system(tx_, ns_, CRON_JOB_LOGS_INDEX_BY_NAME_TS())
          .eq_str(name.as_str())
          .order(common::interval::Order::Desc)
          .all();
  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  for (size_t i = limit; i < rows.size(); ++i) {
    (void)co_await system.delete_document(rows[i]->id());
  }
}

}  // namespace quorva::model::cron_jobs
