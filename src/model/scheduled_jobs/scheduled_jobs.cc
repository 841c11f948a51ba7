#include "model/scheduled_jobs/scheduled_jobs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "base/error/error.h"
#include "base/log/log.h"
#include "common/query/query.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/query/mod.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/builtin.h"
#include "model/modules/module_model.h"
#include "model/scheduled_jobs/virtual_table.h"

namespace quorva::model::scheduled_jobs {

using common::types::IndexName;

const value::TableName& SCHEDULED_FUNCTIONS_VIRTUAL_TABLE() {
  static const value::TableName name = builtin_table_name("_scheduled_functions");
  return name;
}

value::TableName ScheduledJobsTable::table_name() {
  static const value::TableName name = builtin_table_name("_scheduled_jobs");
  return name;
}

value::TableName ScheduledJobArgsTable::table_name() {
  static const value::TableName name = builtin_table_name("_scheduled_job_args");
  return name;
}

const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS() {
  static const auto index = database::SystemIndex<ScheduledJobsTable>::builtin(
      "by_completed_ts", {builtin_field("completedTs")});
  return index;
}

const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX() {
  static const auto index =
      database::SystemIndex<ScheduledJobsTable>::builtin("by_next_ts", {builtin_field("nextTs")});
  return index;
}

const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_UDF_PATH() {
  static const auto index = database::SystemIndex<ScheduledJobsTable>::builtin(
      "by_udf_path_and_next_event_ts", {builtin_field("udfPath"), builtin_field("nextTs")});
  return index;
}

std::vector<database::SystemIndex<ScheduledJobsTable>> ScheduledJobsTable::indexes() {
  return {SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS(), SCHEDULED_JOBS_INDEX(),
          SCHEDULED_JOBS_INDEX_BY_UDF_PATH()};
}

std::optional<database::SystemVirtualTable> ScheduledJobsTable::virtual_table() {
  const value::TableName& virtual_name = SCHEDULED_FUNCTIONS_VIRTUAL_TABLE();
  common::virtual_system_mapping::VirtualIndexMap indexes;
  indexes.insert(IndexName::by_creation_time(virtual_name),
                 IndexName::by_creation_time(table_name()));
  indexes.insert(IndexName::by_id(virtual_name), IndexName::by_id(table_name()));
  static const auto mapper = std::make_shared<const ScheduledJobsDocMapper>();
  return database::SystemVirtualTable::primary(std::move(indexes), virtual_name, mapper);
}

std::optional<database::SystemVirtualTable> ScheduledJobArgsTable::virtual_table() {
  return database::SystemVirtualTable::secondary(SCHEDULED_FUNCTIONS_VIRTUAL_TABLE());
}

namespace {

constexpr std::string_view kLogTarget = "model::scheduled_jobs";
constexpr uint64_t kLargeArgumentBytes = 1 << 20;

}  // namespace

void SchedulerModel::check_scheduling_limits(const value::QuorvaArray& args) {
  const uint64_t size = args.size();
  database::ScheduledFunctionCounts& counts = tx_.scheduled_functions();
  const database::TransactionLimits& limits = tx_.limits();
  if (counts.scheduled_count >= limits.functionsScheduled) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "TooManyFunctionsScheduled",
        fmt::format("Too many functions scheduled by this mutation (limit: {})",
                    limits.functionsScheduled)));
  }
  if (counts.total_argument_bytes + size > limits.scheduledFunctionArgsBytes) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "ScheduledFunctionsArgumentsTooLarge",
        fmt::format("Too large total size of the arguments of scheduled functions from this "
                    "mutation (limit: {} bytes)",
                    limits.scheduledFunctionArgsBytes)));
  }
  if (size > kLargeArgumentBytes) {
    log::warn(kLogTarget, "Scheduling a job with argument size {}", size);
  }
  counts.scheduled_count += 1;
  counts.total_argument_bytes += size;
  counts.largest_argument_bytes = std::max(counts.largest_argument_bytes, size);
}

runtime::Future<value::ResolvedDocumentId> SchedulerModel::schedule(
    common::components::CanonicalizedComponentFunctionPath path, value::QuorvaArray args,
    runtime::UnixTimestamp ts, std::optional<common::functions::ScheduledJobRef> parent) {
  if (path.udf_path.module().is_system() && !database::bootstrap_model::is_system_or_admin(tx_)) {
    throw errors::into_error(database::bootstrap_model::unauthorized_error("schedule"));
  }
  check_scheduling_limits(args);
  const sync_types::Timestamp now =
      sync_types::Timestamp::from_system_time(tx_.runtime()->system_time());
  const sync_types::Timestamp requested =
      sync_types::Timestamp::from_system_time(ts.as_system_time());

  database::bootstrap_model::SystemMetadataModel system(tx_, ns_);
  const value::ResolvedDocumentId args_id = co_await system.insert_metadata(
      ScheduledJobArgsTable::table_name(), ScheduledJobArgs::from_array(args).to_object());

  ScheduledJobMetadata job{
      .path = std::move(path),
      .udf_args = std::nullopt,
      .args_id = args_id.developer_id,
      .state = ScheduledJobState::pending(),
      .next_ts = std::max(now, requested),
      .completed_ts = std::nullopt,
      .original_scheduled_ts = requested,
      .attempts = {},
  };

  if (parent) {
    std::optional<ScheduledJobState> state =
        co_await parent_state(modules::component_namespace(parent->component_id), parent->job_id);
    if (!state) state = co_await parent_state(ns_, parent->job_id);
    if (state && state->is_canceled()) {
      const sync_types::Timestamp begin = tx_.begin_timestamp().ts();
      job.state = ScheduledJobState::canceled();
      job.next_ts = std::nullopt;
      job.completed_ts = begin;
      job.original_scheduled_ts = begin;
    }
  }
  co_return co_await system.insert_metadata(ScheduledJobsTable::table_name(), job.to_object());
}

runtime::Future<std::optional<ScheduledJobState>> SchedulerModel::parent_state(
    const value::TableNamespace& ns, const value::DeveloperDocumentId& job_id) {
  const value::NamespacedTableMapping mapping = tx_.table_mapping().namespace_view(ns);
  std::optional<value::TableName> table = mapping.name_by_number_if_exists(job_id.table());
  if (!table) co_return std::nullopt;
  std::optional<value::TabletIdAndTableNumber> tablet = mapping.id_and_number_if_exists(*table);
  if (!tablet) co_return std::nullopt;
  co_return co_await SchedulerModel(tx_, ns).check_status(
      value::ResolvedDocumentId{tablet->tablet_id, job_id});
}

void SchedulerModel::check_jobs_table(const value::ResolvedDocumentId& id, std::string_view what) {
  if (!tx_.table_mapping().namespace_view(ns_).tablet_matches_name(
          id.tablet_id, ScheduledJobsTable::table_name())) {
    throw errors::Error(fmt::format(
        "Condition failed: `self.tx.table_mapping().namespace(self.namespace).tablet_matches_name("
        "{}, &SCHEDULED_JOBS_TABLE)`",
        what));
  }
}

runtime::Future<std::optional<ScheduledJobDocument>> SchedulerModel::read_job(
    value::ResolvedDocumentId id) {
  std::optional<common::document::ResolvedDocument> doc = co_await tx_.get(id);
  if (!doc) co_return std::nullopt;
  co_return common::document::parse_document<ScheduledJobMetadata>(std::move(*doc));
}

runtime::Future<std::optional<ScheduledJobState>> SchedulerModel::check_status(
    value::ResolvedDocumentId id) {
  check_jobs_table(id, "job_id.tablet_id");
  std::optional<ScheduledJobDocument> job = co_await read_job(id);
  if (!job) co_return std::nullopt;
  co_return job->value().state;
}

runtime::Future<void> SchedulerModel::cancel(value::ResolvedDocumentId id) {
  std::optional<ScheduledJobState> state = co_await check_status(id);
  if (!state) {
    log::error(kLogTarget, "Tried to cancel a job with unknown state: {}",
               id.developer_id.encode());
    co_return;
  }
  if (state->is_final()) co_return;
  co_await complete(id, ScheduledJobState::canceled());
}

runtime::Future<uint64_t> SchedulerModel::cancel_all(
    std::optional<common::components::CanonicalizedComponentFunctionPath> function,
    std::optional<sync_types::Timestamp> lower, std::optional<sync_types::Timestamp> upper,
    uint64_t limit) {
  if (limit == 0) co_return 0;
  using common::query::Expression;
  using common::query::IndexRangeExpression;
  const value::FieldPath next_ts = builtin_field("nextTs");
  const auto bound = [](const std::optional<sync_types::Timestamp>& ts, int64_t none) {
    return value::QuorvaValue::int64(ts ? static_cast<int64_t>(ts->nanos()) : none);
  };
  std::vector<IndexRangeExpression> range;
  common::types::IndexName index = SCHEDULED_JOBS_INDEX().name();
  if (function) {
    index = SCHEDULED_JOBS_INDEX_BY_UDF_PATH().name();
    range.push_back(IndexRangeExpression::eq(
        builtin_field("udfPath"), value::QuorvaValue::string(function->udf_path.to_string())));
  }
  range.push_back(IndexRangeExpression::gte(next_ts, bound(lower, 0)));
  range.push_back(
      IndexRangeExpression::lt(next_ts, bound(upper, std::numeric_limits<int64_t>::max())));
  common::query::Query query = common::query::Query::index_range(
      common::query::IndexRange{std::move(index), std::move(range), common::query::Order::Asc});
  if (function) {
    // The root's rows may carry no `component` at all.
    const Expression component = Expression::field(builtin_field("component"));
    const std::string text = function->component.serialize().value_or("");
    std::vector<Expression> either;
    either.push_back(
        Expression::eq(component, Expression::literal(value::QuorvaValue::string(text))));
    if (text.empty()) {
      either.push_back(Expression::eq(component, Expression::literal(common::types::MaybeValue())));
    }
    query.filter(Expression::or_(std::move(either)));
  }
  database::query::ResolvedQuery jobs = database::query::ResolvedQuery::new_bounded(
      tx_, ns_, std::move(query), database::query::QueryPaging::unpaged(), std::nullopt,
      database::bootstrap_model::TableFilter::IncludePrivateSystemTables);
  // The ids first: canceling takes a job out of the range being read.
  std::vector<value::ResolvedDocumentId> ids;
  while (ids.size() < limit) {
    std::optional<common::document::ResolvedDocument> doc = co_await jobs.next(tx_, std::nullopt);
    if (!doc) break;
    ids.push_back(doc->id());
  }
  for (const value::ResolvedDocumentId& id : ids) co_await cancel(id);
  co_return ids.size();
}

runtime::Future<void> SchedulerModel::complete(value::ResolvedDocumentId id,
                                               ScheduledJobState state) {
  check_jobs_table(id, "id.tablet_id");
  if (!state.is_final()) throw errors::Error("invalid state for completing a scheduled job");
  std::optional<ScheduledJobDocument> doc = co_await read_job(id);
  if (!doc) throw errors::Error("scheduled job not found");
  ScheduledJobMetadata job = std::move(*doc).into_value();
  if (job.state.is_canceled()) co_return;
  if (job.state.is_final()) {
    throw errors::Error(fmt::format("Scheduled job cannot be completed because it is in state {}",
                                    job.state.debug_string()));
  }
  job.state = std::move(state);
  job.next_ts = std::nullopt;
  job.completed_ts = tx_.begin_timestamp().ts();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, ns_).replace(id,
                                                                                  job.to_object());
}

runtime::Future<void> SchedulerModel::replace(value::ResolvedDocumentId id,
                                              ScheduledJobMetadata job) {
  check_jobs_table(id, "id.tablet_id");
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, ns_).replace(id,
                                                                                  job.to_object());
}

runtime::Future<ScheduledJob> SchedulerModel::scheduled_job_from_metadata(
    ScheduledJobDocument doc) {
  const value::ResolvedDocumentId job_id = doc.id();
  ScheduledJobMetadata job = std::move(doc).into_value();
  std::vector<uint8_t> bytes;
  if (job.args_id) {
    const value::TabletId tablet =
        tx_.table_mapping().namespace_view(ns_).id(ScheduledJobArgsTable::table_name()).tablet_id;
    std::optional<common::document::ResolvedDocument> args =
        co_await tx_.get(value::ResolvedDocumentId{tablet, *job.args_id});
    if (!args) {
      throw errors::Error(
          fmt::format("Missing scheduled job args document for id {}", job.args_id->encode()));
    }
    bytes = common::document::parse_document<ScheduledJobArgs>(std::move(*args)).into_value().args;
  } else if (job.udf_args) {
    bytes = std::move(*job.udf_args);
  } else {
    throw errors::Error(fmt::format("Missing udf_args_bytes in scheduled job metadata with id {}",
                                    job_id.developer_id.encode()));
  }
  ScheduledJob out{
      .path = std::move(job.path),
      .udf_args_bytes = std::move(bytes),
      .state = std::move(job.state),
      .next_ts = job.next_ts,
      .completed_ts = job.completed_ts,
      .original_scheduled_ts = job.original_scheduled_ts,
      .attempts = job.attempts,
  };
  co_return out;
}

runtime::Future<value::DeveloperDocumentId> VirtualSchedulerModel::schedule(
    common::components::CanonicalizedComponentFunctionPath path, value::QuorvaArray args,
    runtime::UnixTimestamp ts, std::optional<common::functions::ScheduledJobRef> parent) {
  const value::ResolvedDocumentId id =
      co_await SchedulerModel(tx_, ns_).schedule(std::move(path), std::move(args), ts, parent);
  co_return id.developer_id;
}

runtime::Future<void> VirtualSchedulerModel::cancel(value::DeveloperDocumentId id) {
  const value::TableName table = [&] {
    try {
      return tx_.resolve_idv6(id, ns_, /*hide_system_tables=*/true);
    } catch (errors::Error& e) {
      throw std::move(e).context(invalid_scheduled_function_id());
    }
  }();
  if (table != SCHEDULED_FUNCTIONS_VIRTUAL_TABLE()) {
    throw errors::into_error(invalid_scheduled_function_id());
  }
  const value::ResolvedDocumentId job =
      tx_.virtual_system_mapping().virtual_id_v6_to_system_resolved_doc_id(ns_, id,
                                                                           tx_.table_mapping());
  co_await SchedulerModel(tx_, ns_).cancel(job);
}

}  // namespace quorva::model::scheduled_jobs
