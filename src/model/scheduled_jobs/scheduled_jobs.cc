#include "model/scheduled_jobs/scheduled_jobs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "base/error/error.h"
#include "model/builtin.h"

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

runtime::Future<value::QuorvaObject> ScheduledJobsDocMapper::system_to_virtual_doc(
    common::virtual_system_mapping::GetDocument&,
    const common::virtual_system_mapping::VirtualSystemMapping&, common::document::ResolvedDocument,
    const value::TableMapping&, common::version::ClientVersion) const {
  throw errors::Error("Scheduled function documents cannot be shown yet");
  co_return value::QuorvaObject();
}

}  // namespace quorva::model::scheduled_jobs
