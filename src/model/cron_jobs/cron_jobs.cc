#include "model/cron_jobs/cron_jobs.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::cron_jobs {

value::TableName CronJobsTable::table_name() {
  static const value::TableName name = builtin_table_name("_cron_jobs");
  return name;
}

const database::SystemIndex<CronJobsTable>& CRON_JOBS_INDEX_BY_NAME() {
  static const auto index =
      database::SystemIndex<CronJobsTable>::builtin("by_name", {builtin_field("name")});
  return index;
}

std::vector<database::SystemIndex<CronJobsTable>> CronJobsTable::indexes() {
  return {CRON_JOBS_INDEX_BY_NAME()};
}

value::TableName CronJobLogsTable::table_name() {
  static const value::TableName name = builtin_table_name("_cron_job_logs");
  return name;
}

const database::SystemIndex<CronJobLogsTable>& CRON_JOB_LOGS_INDEX_BY_NAME_TS() {
  static const auto index = database::SystemIndex<CronJobLogsTable>::builtin(
      "by_name_and_ts", {builtin_field("name"), builtin_field("ts")});
  return index;
}

std::vector<database::SystemIndex<CronJobLogsTable>> CronJobLogsTable::indexes() {
  return {CRON_JOB_LOGS_INDEX_BY_NAME_TS()};
}

value::TableName CronNextRunTable::table_name() {
  static const value::TableName name = builtin_table_name("_cron_next_run");
  return name;
}

const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_NEXT_TS() {
  static const auto index =
      database::SystemIndex<CronNextRunTable>::builtin("by_next_ts", {builtin_field("nextTs")});
  return index;
}

const database::SystemIndex<CronNextRunTable>& CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID() {
  static const auto index = database::SystemIndex<CronNextRunTable>::builtin(
      "by_cron_job_id", {builtin_field("cronJobId")});
  return index;
}

std::vector<database::SystemIndex<CronNextRunTable>> CronNextRunTable::indexes() {
  return {CRON_NEXT_RUN_INDEX_BY_NEXT_TS(), CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID()};
}

}  // namespace quorva::model::cron_jobs
