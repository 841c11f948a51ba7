#pragma once
// `CronModel`: the cron jobs of one component inside the caller's transaction.
//
// At push time `apply` brings the component's `_cron_jobs` rows (and their `_cron_next_run`
// records) in line with the crons that analysis found in its crons module ("crons.js") and reports
// the names added, updated and deleted; with no crons every job of the component goes, with its
// next-run record and all its logs (this is how an unmount drops them). At run time the executor
// reads a job with its next-run record and rewrites that record.
//
// Rows live in the component's namespace (the global one for the root). Nothing is committed
// here and nothing is undone on failure: the caller commits or drops the transaction.
#include <cstdint>
#include <map>
#include <optional>

#include "common/components/component_id.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "model/config/config_diff.h"
#include "model/cron_jobs/cron_jobs.h"
#include "model/cron_jobs/job_rows.h"
#include "model/modules/module_model.h"
#include "value/document_id.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::cron_jobs {

using CronJobMetadataPtr = std::shared_ptr<const common::document::ParsedDocument<CronJobMetadata>>;
using CronNextRunPtr = std::shared_ptr<const common::document::ParsedDocument<CronNextRun>>;

// An updated job's next run moves only when its old schedule's second coming run lies more than
// this many seconds ahead.
inline constexpr double kUpdateMoveThresholdSecs = 30.0;
// Log rows kept per cron name after each inserted log.
inline constexpr uint64_t kCronJobLogsKept = 5;

class CronModel {
 public:
  CronModel(database::Transaction& tx, common::components::ComponentId component);

  // Crons of "crons.js" (none when the module, its crons or any cron is missing) against the
  // stored rows: equal specs are left alone, changed ones updated, new names created, stored names
  // not pushed deleted; each list in ascending name order. Logs "Crons Added: [...], Updated:
  // [...], Deleted: [...]". The first failure ends it (no diff, no log line).
  runtime::Future<config::CronDiff> apply(modules::AnalyzeResults analyze_results);

  // Every `_cron_jobs` row by name (of two rows of one name, the later in id order).
  runtime::Future<std::map<CronIdentifier, CronJobMetadataPtr>> list_metadata();
  // Inserts the row and its next-run record (pending, first run computed from now).
  runtime::Future<void> create(CronIdentifier name, CronSpec spec);
  // Replaces the row's spec; the next run time moves to the new schedule's first run only when
  // the schedule changed and the old one's second coming run is over 30 s away. State and
  // previous run time never change here.
  runtime::Future<void> update(CronJobMetadataPtr row, CronSpec spec);
  // Deletes the row, its next-run record ("No next run found" without one) and all its logs.
  runtime::Future<void> delete_job(CronJobMetadataPtr row);

  // The job of a `_cron_jobs` document with its next-run record; none for no document.
  runtime::Future<std::optional<CronJob>> get(value::ResolvedDocumentId id);
  // The next-run record of a job; two records fail with "Received more than one value for query".
  runtime::Future<std::optional<CronNextRunPtr>> next_run(value::DeveloperDocumentId cron_job_id);
  // Replaces the job's next-run record with `next_run` ("No next run found" without one).
  runtime::Future<void> update_job_state(CronNextRun next_run);
  // Inserts the log of a run of `job`: stamped with the job's next run time (the run's scheduled
  // time), its function and arguments; a result holding the commit-timestamp placeholder is filled
  // at commit. Then keeps the 5 newest logs of the job's name.
  runtime::Future<void> insert_cron_job_log(const CronJob& job, CronJobStatus status,
                                            CronJobLogLines log_lines, double execution_time);
  // Keeps the newest `limit` log rows of `name` and deletes the rest, newest surplus first.
  runtime::Future<void> apply_job_log_retention(CronIdentifier name, uint64_t limit);

 private:
  sync_types::Timestamp now();

  database::Transaction& tx_;
  common::components::ComponentId component_;
  value::TableNamespace ns_;
};

}  // namespace quorva::model::cron_jobs
