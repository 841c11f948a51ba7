#pragma once
// Scheduled functions: `_scheduled_jobs` (one row per scheduled call) and `_scheduled_job_args`
// (the arguments of those calls), in every component's namespace. Functions see the jobs through
// the virtual table `_scheduled_functions`, which `_scheduled_jobs` backs (virtual_table.h).
//
// `SchedulerModel` works inside the caller's transaction, in one namespace: it schedules (an
// arguments row, then a job row), counts what a transaction schedules against its limits, reads,
// cancels, completes and rewrites jobs. Its writes take effect when the caller commits.
#include <optional>
#include <vector>

#include "common/component_refs/function_paths.h"
#include "common/document/parsed_document.h"
#include "common/functions/function_caller.h"
#include "common/runtime/runtime.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "database/system_query/system_table.h"
#include "model/scheduled_jobs/types.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::scheduled_jobs {

struct ScheduledJobsTable;
struct ScheduledJobArgsTable;

// The virtual table functions see.
const value::TableName& SCHEDULED_FUNCTIONS_VIRTUAL_TABLE();

const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS();
const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX();  // by_next_ts
const database::SystemIndex<ScheduledJobsTable>& SCHEDULED_JOBS_INDEX_BY_UDF_PATH();

// `_scheduled_jobs`: `by_completed_ts` [completedTs]; `by_next_ts` [nextTs];
// `by_udf_path_and_next_event_ts` [udfPath, nextTs]. Backs `_scheduled_functions` (its `by_id`
// and `by_creation_time` only).
struct ScheduledJobsTable {
  using Metadata = ScheduledJobMetadata;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ScheduledJobsTable>> indexes();
  static std::optional<database::SystemVirtualTable> virtual_table();
};

// `_scheduled_job_args`: no own indexes; belongs to `_scheduled_functions` without backing it.
struct ScheduledJobArgsTable {
  using Metadata = ScheduledJobArgs;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ScheduledJobArgsTable>> indexes() { return {}; }
  static std::optional<database::SystemVirtualTable> virtual_table();
};

using ScheduledJobDocument = common::document::ParsedDocument<ScheduledJobMetadata>;

class SchedulerModel {
 public:
  SchedulerModel(database::Transaction& tx, value::TableNamespace ns)
      : tx_(tx), ns_(std::move(ns)) {}

  // Counts one more function against the transaction's `functionsScheduled` and
  // `scheduledFunctionArgsBytes`: BadRequest "TooManyFunctionsScheduled" when the count is
  // already at its limit, "ScheduledFunctionsArgumentsTooLarge" when the total would exceed its
  // limit (exactly at it passes). A refused call counts nothing; arguments above 1 MiB are
  // logged as a warning.
  void check_scheduling_limits(const value::QuorvaArray& args);

  // Writes the arguments row and a job row due at the later of now and `ts` (`Canceled` at
  // once when `parent`, the scheduled job whose run schedules this one, has been canceled
  // meanwhile; it is looked up in its component's namespace, then in this one).
  // Functions of system modules only for the system or an instance admin (Forbidden
  // "SystemIdentityRequired", counted nothing). Time and target are not checked here.
  runtime::Future<value::ResolvedDocumentId> schedule(
      common::components::CanonicalizedComponentFunctionPath path, value::QuorvaArray args,
      runtime::UnixTimestamp ts, std::optional<common::functions::ScheduledJobRef> parent);

  // The job's state, or none without such a job. The id must be of a `_scheduled_jobs` table
  // ("Condition failed: ..." otherwise, nothing read).
  runtime::Future<std::optional<ScheduledJobState>> check_status(value::ResolvedDocumentId id);
  // Cancels an open job; a finished or missing one (the latter logged) is left alone.
  runtime::Future<void> cancel(value::ResolvedDocumentId id);
  // Cancels open jobs in `by_next_ts` order (for `function`: its `by_udf_path_and_next_event_ts`
  // range in its component) with `nextTs` in [lower, upper) (0 and 2^63 - 1 when none), at most
  // `limit` of them; the number canceled.
  runtime::Future<uint64_t> cancel_all(
      std::optional<common::components::CanonicalizedComponentFunctionPath> function,
      std::optional<sync_types::Timestamp> lower, std::optional<sync_types::Timestamp> upper,
      uint64_t limit);
  // Moves an open job into the final `state`, stamping the transaction's begin timestamp. A
  // `Canceled` job takes it silently; "Scheduled job cannot be completed because it is in state
  // {}" for one in `Success` or `Failed`; "invalid state for completing a scheduled job" for an
  // open `state`; "scheduled job not found".
  runtime::Future<void> complete(value::ResolvedDocumentId id, ScheduledJobState state);
  // Writes `job` as the row's new value, whatever its state.
  runtime::Future<void> replace(value::ResolvedDocumentId id, ScheduledJobMetadata job);
  // The job with its arguments taken from its arguments row (or, for older rows, inline).
  runtime::Future<ScheduledJob> scheduled_job_from_metadata(ScheduledJobDocument job);

 private:
  void check_jobs_table(const value::ResolvedDocumentId& id, std::string_view what);
  runtime::Future<std::optional<ScheduledJobDocument>> read_job(value::ResolvedDocumentId id);
  // The state of the parent job `ref`, looked up in `ns`; none when the table or job is absent.
  runtime::Future<std::optional<ScheduledJobState>> parent_state(
      const value::TableNamespace& ns, const value::DeveloperDocumentId& job_id);

  database::Transaction& tx_;
  value::TableNamespace ns_;
};

// Scheduling as functions see it: the id of the new job is its `_scheduled_functions` id.
class VirtualSchedulerModel {
 public:
  VirtualSchedulerModel(database::Transaction& tx, value::TableNamespace ns)
      : tx_(tx), ns_(std::move(ns)) {}
  runtime::Future<value::DeveloperDocumentId> schedule(
      common::components::CanonicalizedComponentFunctionPath path, value::QuorvaArray args,
      runtime::UnixTimestamp ts, std::optional<common::functions::ScheduledJobRef> parent);
  // Cancels the job a `_scheduled_functions` id names (as `SchedulerModel::cancel`). An id that
  // does not resolve here, or names another table, fails with `invalid_scheduled_function_id`.
  runtime::Future<void> cancel(value::DeveloperDocumentId id);

 private:
  database::Transaction& tx_;
  value::TableNamespace ns_;
};

}  // namespace quorva::model::scheduled_jobs
