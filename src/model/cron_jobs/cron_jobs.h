#pragma once
// Cron jobs: `_cron_jobs`, their run logs `_cron_job_logs` and next runs `_cron_next_run`.
//
// `_cron_jobs` and `_cron_next_run` hold the typed rows of job_rows.h, `_cron_job_logs` those of
// job_logs.h.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "model/cron_jobs/job_logs.h"
#include "model/cron_jobs/job_rows.h"
#include "value/table_name.h"

namespace quorva::model::cron_jobs {

struct CronJobsTable;
struct CronJobLogsTable;
struct CronNextRunTable;

const database::SystemIndex<CronJobsTable>& CRON_JOBS_INDEX_BY_NAME();
const database::SystemIndex<CronJobLogsTable>& CRON_JOB_LOGS_INDEX_BY_NAME_TS();
const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_NEXT_TS();
const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID();

// `_cron_jobs`: `by_name` [name].
struct CronJobsTable {
  using Metadata = CronJobMetadata;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CronJobsTable>> indexes();
};

// `_cron_job_logs`: `by_name_and_ts` [name, ts].
struct CronJobLogsTable {
  using Metadata = CronJobLog;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CronJobLogsTable>> indexes();
};

// `_cron_next_run`: `by_next_ts` [nextTs]; `by_cron_job_id` [cronJobId].
struct CronNextRunTable {
  using Metadata = CronNextRun;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<CronNextRunTable>> indexes();
};

}  // namespace quorva::model::cron_jobs
