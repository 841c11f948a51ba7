#pragma once
// Scheduled functions: `_scheduled_jobs` (one row per scheduled call) and `_scheduled_job_args`
// (the arguments of those calls). Functions see both through the virtual table
// `_scheduled_functions`, which `_scheduled_jobs` backs.
//
// The scheduled-job record and its conversion to the virtual document come with the scheduler's
// model; until then documents are checked only to be objects and the mapper refuses to convert.
#include <optional>
#include <vector>

#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::scheduled_jobs {

struct ScheduledJobsTable;
struct ScheduledJobArgsTable;

// The virtual table functions see.
const value::TableName& SCHEDULED_FUNCTIONS_VIRTUAL_TABLE();

const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS();
const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX();  // by_next_ts
const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_UDF_PATH();

// Turns a `_scheduled_jobs` document into a `_scheduled_functions` document. Not available yet:
// every conversion fails with an internal error.
class ScheduledJobsDocMapper final : public common::virtual_system_mapping::VirtualSystemDocMapper {
 public:
  runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      common::virtual_system_mapping::GetDocument& tx,
      const common::virtual_system_mapping::VirtualSystemMapping& mapping,
      common::document::ResolvedDocument doc, const value::TableMapping& table_mapping,
      common::version::ClientVersion version) const override;
};

// `_scheduled_jobs`: `by_completed_ts` [completedTs]; `by_next_ts` [nextTs];
// `by_udf_path_and_next_event_ts` [udfPath, nextTs]. Backs `_scheduled_functions` (its `by_id`
// and `by_creation_time` only).
struct ScheduledJobsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ScheduledJobsTable>> indexes();
  static std::optional<database::SystemVirtualTable> virtual_table();
};

// `_scheduled_job_args`: no own indexes; belongs to `_scheduled_functions` without backing it.
struct ScheduledJobArgsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ScheduledJobArgsTable>> indexes() { return {}; }
  static std::optional<database::SystemVirtualTable> virtual_table();
};

}  // namespace quorva::model::scheduled_jobs
