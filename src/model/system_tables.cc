#include "model/system_tables.h"

#include <array>
#include <cstdint>
#include <utility>

#include "database/bootstrap_model/defaults.h"
#include "migrations_model/database_globals.h"
#include "model/auth/auth.h"
#include "model/aws_lambda_versions/aws_lambda_versions.h"
#include "model/backend_info/backend_info.h"
#include "model/backend_state/backend_state.h"
#include "model/canonical_urls/canonical_urls.h"
#include "model/components/handles/function_handles_table.h"
#include "model/config/config.h"
#include "model/cron_jobs/cron_jobs.h"
#include "model/data_sync_progress/data_sync_progress.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/environment_variables/environment_variables.h"
#include "model/exports/exports.h"
#include "model/external_packages/external_packages.h"
#include "model/file_storage/file_storage.h"
#include "model/log_sinks/log_sinks.h"
#include "model/modules/modules.h"
#include "model/scheduled_jobs/scheduled_jobs.h"
#include "model/session_requests/session_requests.h"
#include "model/snapshot_imports/snapshot_imports.h"
#include "model/source_packages/source_packages.h"
#include "model/usage_limits/usage_limits.h"

namespace quorva::model {

using database::erased_system_table;
using database::ErasedSystemTablePtr;
namespace bm = database::bootstrap_model;

std::vector<ErasedSystemTablePtr> component_system_tables() {
  return {
      erased_system_table<file_storage::FileStorageTable>(),
      erased_system_table<scheduled_jobs::ScheduledJobsTable>(),
      erased_system_table<scheduled_jobs::ScheduledJobArgsTable>(),
      erased_system_table<cron_jobs::CronJobsTable>(),
      erased_system_table<cron_jobs::CronJobLogsTable>(),
      erased_system_table<cron_jobs::CronNextRunTable>(),
      erased_system_table<modules::ModulesTable>(),
      erased_system_table<config::UdfConfigTable>(),
      erased_system_table<source_packages::SourcePackagesTable>(),
  };
}

std::vector<ErasedSystemTablePtr> app_system_tables() {
  std::vector<ErasedSystemTablePtr> tables = {
      erased_system_table<migrations_model::DatabaseGlobalsTable>(),
      erased_system_table<deployment_audit_log::DeploymentAuditLogsTable>(),
      erased_system_table<environment_variables::EnvironmentVariablesTable>(),
      erased_system_table<auth::AuthTable>(),
      erased_system_table<external_packages::ExternalPackagesTable>(),
      erased_system_table<session_requests::SessionRequestsTable>(),
      erased_system_table<backend_state::BackendStateTable>(),
      erased_system_table<exports::ExportsTable>(),
      erased_system_table<snapshot_imports::SnapshotImportsTable>(),
      erased_system_table<components::FunctionHandlesTable>(),
      erased_system_table<canonical_urls::CanonicalUrlsTable>(),
      erased_system_table<log_sinks::LogSinksTable>(),
      erased_system_table<deployment_audit_log::AuditLogConfigTable>(),
      erased_system_table<aws_lambda_versions::AwsLambdaVersionsTable>(),
      erased_system_table<backend_info::BackendInfoTable>(),
      erased_system_table<usage_limits::UsageLimitsTable>(),
      erased_system_table<data_sync_progress::DataSyncProgressTable>(),
  };
  for (auto& t : component_system_tables()) tables.push_back(std::move(t));
  for (auto& t : bm::bootstrap_system_tables()) tables.push_back(std::move(t));
  return tables;
}

namespace {

// The default numbers in ascending order, paired with their tables by position.
std::array<std::pair<uint32_t, ErasedSystemTablePtr>, 35> default_numbers() {
  return {{
      {513, erased_system_table<bm::TablesTable>()},
      {514, erased_system_table<bm::IndexTable>()},
      {516, erased_system_table<exports::ExportsTable>()},
      {517, erased_system_table<backend_info::BackendInfoTable>()},
      {518, erased_system_table<config::UdfConfigTable>()},
      {519, erased_system_table<auth::AuthTable>()},
      {520, erased_system_table<migrations_model::DatabaseGlobalsTable>()},
      {521, erased_system_table<modules::ModulesTable>()},
      {524, erased_system_table<source_packages::SourcePackagesTable>()},
      {525, erased_system_table<environment_variables::EnvironmentVariablesTable>()},
      {526, erased_system_table<aws_lambda_versions::AwsLambdaVersionsTable>()},
      {527, erased_system_table<deployment_audit_log::DeploymentAuditLogsTable>()},
      {529, erased_system_table<session_requests::SessionRequestsTable>()},
      {531, erased_system_table<cron_jobs::CronJobsTable>()},
      {532, erased_system_table<bm::SchemasTable>()},
      {533, erased_system_table<cron_jobs::CronJobLogsTable>()},
      {535, erased_system_table<log_sinks::LogSinksTable>()},
      {536, erased_system_table<backend_state::BackendStateTable>()},
      {537, erased_system_table<external_packages::ExternalPackagesTable>()},
      {539, erased_system_table<scheduled_jobs::ScheduledJobsTable>()},
      {540, erased_system_table<file_storage::FileStorageTable>()},
      {541, erased_system_table<snapshot_imports::SnapshotImportsTable>()},
      {542, erased_system_table<bm::IndexWorkerMetadataTable>()},
      {543, erased_system_table<bm::ComponentDefinitionsTable>()},
      {544, erased_system_table<bm::ComponentsTable>()},
      {545, erased_system_table<components::FunctionHandlesTable>()},
      {546, erased_system_table<canonical_urls::CanonicalUrlsTable>()},
      {547, erased_system_table<cron_jobs::CronNextRunTable>()},
      {548, erased_system_table<bm::IndexBackfillTable>()},
      {549, erased_system_table<bm::SchemaValidationProgressTable>()},
      {550, erased_system_table<scheduled_jobs::ScheduledJobArgsTable>()},
      {551, erased_system_table<deployment_audit_log::AuditLogConfigTable>()},
      {552, erased_system_table<usage_limits::UsageLimitsTable>()},
      {553, erased_system_table<data_sync_progress::DataSyncProgressTable>()},
      {554, erased_system_table<bm::NextPersistenceIndexIdTable>()},
  }};
}

template <typename T>
common::types::IndexName name_of(const database::SystemIndex<T>& index) {
  return index.name();
}

}  // namespace

const std::map<value::TableName, value::TableNumber>& DEFAULT_TABLE_NUMBERS() {
  static const std::map<value::TableName, value::TableNumber> numbers = [] {
    std::map<value::TableName, value::TableNumber> m;
    for (const auto& [number, table] : default_numbers()) {
      const value::TableNumber n = value::TableNumber::try_from(number);
      m.emplace(table->table_name(), n);
      if (std::optional<database::SystemVirtualTable> v = table->virtual_table()) {
        if (const auto* primary = v->as_primary()) m.emplace(primary->virtual_table, n);
      }
    }
    return m;
  }();
  return numbers;
}

const std::set<value::TableName>& APP_TABLES_TO_LOAD_IN_MEMORY() {
  static const std::set<value::TableName> tables = {
      config::UdfConfigTable::table_name(),
      auth::AuthTable::table_name(),
      migrations_model::DatabaseGlobalsTable::table_name(),
      modules::ModulesTable::table_name(),
      environment_variables::EnvironmentVariablesTable::table_name(),
      cron_jobs::CronJobsTable::table_name(),
      cron_jobs::CronNextRunTable::table_name(),
      backend_state::BackendStateTable::table_name(),
      canonical_urls::CanonicalUrlsTable::table_name(),
      backend_info::BackendInfoTable::table_name(),
      aws_lambda_versions::AwsLambdaVersionsTable::table_name(),
      source_packages::SourcePackagesTable::table_name(),
      usage_limits::UsageLimitsTable::table_name(),
      bm::NextPersistenceIndexIdTable::table_name(),
  };
  return tables;
}

const std::set<common::types::IndexName>& SYSTEM_INDEXES_WITHOUT_CREATION_TIME() {
  static const std::set<common::types::IndexName> names = {
      name_of(components::BY_COMPONENT_PATH_INDEX()),
      name_of(cron_jobs::CRON_JOBS_INDEX_BY_NAME()),
      name_of(cron_jobs::CRON_JOB_LOGS_INDEX_BY_NAME_TS()),
      name_of(cron_jobs::CRON_NEXT_RUN_INDEX_BY_NEXT_TS()),
      name_of(cron_jobs::CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID()),
      name_of(environment_variables::ENVIRONMENT_VARIABLES_INDEX_BY_NAME()),
      name_of(exports::EXPORTS_BY_STATE_AND_TS_INDEX()),
      name_of(file_storage::FILE_STORAGE_ID_INDEX()),
      name_of(modules::MODULE_INDEX_BY_PATH()),
      name_of(scheduled_jobs::SCHEDULED_JOBS_INDEX()),
      name_of(scheduled_jobs::SCHEDULED_JOBS_INDEX_BY_COMPLETED_TS()),
      name_of(scheduled_jobs::SCHEDULED_JOBS_INDEX_BY_UDF_PATH()),
      name_of(session_requests::SESSION_REQUESTS_INDEX()),
      name_of(bm::TABLES_BY_NAME_INDEX()),
      name_of(bm::SCHEMAS_STATE_INDEX()),
      name_of(bm::INDEX_DOC_ID_INDEX()),
      name_of(bm::COMPONENTS_BY_PARENT_INDEX()),
  };
  return names;
}

const common::virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping() {
  static const common::virtual_system_mapping::VirtualSystemMapping mapping = [] {
    common::virtual_system_mapping::VirtualSystemMapping m;
    for (const auto& table : app_system_tables()) {
      if (std::optional<database::SystemVirtualTable> v = table->virtual_table()) {
        m.add_table(table->table_name(), std::move(*v));
      }
    }
    return m;
  }();
  return mapping;
}

}  // namespace quorva::model
