#include "migrations_model/migrations.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "base/log/log.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "migrations_model/database_globals.h"
#include "migrations_model/migr_119/cron_jobs/cron_jobs.h"
#include "migrations_model/migr_121/log_sinks/log_sinks.h"
#include "migrations_model/migr_124/log_sinks/log_sinks.h"
#include "migrations_model/migr_125/backend_state/backend_state.h"

namespace quorva::migrations_model {

namespace {

constexpr std::string_view kLogTarget = "migrations_model::migrations";

const value::TableNamespace kGlobal = value::TableNamespace::global();

}  // namespace

std::string MigrationCompletionCriterion::display() const {
  if (const auto* m = std::get_if<MigratedVersion>(&v)) {
    return fmt::format("Wait for log line 'Migrated {}'", m->version);
  }
  return fmt::format("Wait for log line '{}'", std::get<LogLine>(v).text);
}

runtime::Future<void> MigrationExecutor::perform_migration(int64_t target) {
  if (target >= 1 && target <= 116) throw errors::Error("Transition too old!");
  if (target < 117 || target > DB_METADATA_VERSION) {
    throw errors::Error(fmt::format("Version did not define a migration! {}", target));
  }
  switch (target) {
    case 117:
      co_await migrate_117();
      break;
    case 119:
      co_await migrate_119();
      break;
    case 121:
      co_await migrate_121();
      break;
    case 124:
      co_await migrate_124();
      break;
    case 125:
      co_await migrate_125();
      break;
    default:
      break;
  }
  MigrationCompletionCriterion criterion{MigrationCompletionCriterion::MigratedVersion{target}};
  log::warn(kLogTarget, "Executing Migration {}/{}. {}", target, DB_METADATA_VERSION,
            criterion.display());
}

// The backend serving record table is gone.
runtime::Future<void> MigrationExecutor::migrate_117() {
  database::Transaction tx = co_await db_.begin_system();
  co_await database::bootstrap_model::TableModel(tx).delete_active_table(
      kGlobal, value::TableName::from_str("_backend_serving_record"));
  (void)co_await db_.commit_with_write_source(std::move(tx), "migration_117");
}

// The run state of each cron job moves from its `_cron_jobs` row into a `_cron_next_run` row.
runtime::Future<void> MigrationExecutor::migrate_119() {
  namespace cj = migr_119::cron_jobs;
  database::Transaction tx = co_await db_.begin_system();
  const value::TableName jobs_table = cj::CronJobsTable::table_name();
  std::vector<value::TableNamespace> namespaces;
  for (const value::TabletEntry& e : tx.table_mapping().iter()) {
    if (e.name != jobs_table || !tx.table_mapping().is_active(e.tablet_id)) continue;
    if (std::find(namespaces.begin(), namespaces.end(), e.table_namespace) != namespaces.end()) {
      continue;
    }
    namespaces.push_back(e.table_namespace);
  }
  for (const value::TableNamespace& ns : namespaces) {
    auto rows = co_await database::query_system(
                    tx, ns, database::SystemIndex<cj::CronJobsTable>::by_creation_time())
                    .all();
    // Of two jobs with one name, the later in the scan wins.
    std::map<std::string, database::SystemRecordPtr<cj::CronJobsTable>> jobs;
    for (auto& r : rows) jobs.insert_or_assign((*r)->name.as_str(), std::move(r));
    // The namespace's next-run rows by job id, read as one range of `by_cron_job_id`: a point
    // lookup per job would add one read-set interval per job, and a store with more jobs than a
    // transaction may hold intervals could then never be migrated.
    std::map<std::string, std::vector<indexing::LazyDocument>> next_runs;
    {
      database::SystemQuery<cj::CronNextRunTable> query =
          database::query_system(tx, ns, cj::CRON_NEXT_RUN_INDEX_BY_CRON_JOB_ID()).build();
      for (;;) {
        database::SystemQueryCore::RawPage page = co_await query.core_mut().next_page(
            database::system_query_detail::default_prefetch());
        for (auto& row : page.rows) {
          const common::document::ResolvedDocument doc = row.packed().unpack();
          const value::QuorvaValue* id = doc.value().get("cronJobId");
          std::string key = id != nullptr && id->as_string() != nullptr
                                ? id->as_string()->to_string()
                                : std::string();
          next_runs[std::move(key)].push_back(std::move(row));
        }
        if (!page.has_more) break;
      }
    }
    database::bootstrap_model::SystemMetadataModel model(tx, ns);
    for (const auto& [name, job] : jobs) {
      cj::CronNextRun wanted{job->id().developer_id, (*job)->state, (*job)->prev_ts,
                             (*job)->next_ts};
      std::optional<database::SystemRecordPtr<cj::CronNextRunTable>> existing;
      if (auto it = next_runs.find(wanted.cron_job_id.encode()); it != next_runs.end()) {
        if (it->second.size() > 1) throw errors::Error("Received more than one value for query");
        existing = database::parse_system_row<cj::CronNextRunTable>(it->second.front());
        if (***existing == wanted) continue;
      }
      cj::CronNextRun stored = wanted;
      stored.state = cj::state_for_write(wanted.state, *runtime_);
      if (existing.has_value()) {
        (void)co_await model.replace((*existing)->id(), stored.to_object());
      } else {
        (void)co_await model.insert(cj::CronNextRunTable::table_name(), stored.to_object());
      }
    }
  }
  (void)co_await db_.commit_with_write_source(std::move(tx), "migration_119");
}

// Every log sink row rewritten in the form the layout of migration 121 writes.
runtime::Future<void> MigrationExecutor::migrate_121() {
  database::Transaction tx = co_await db_.begin_system();
  auto rows = co_await migr_121::log_sinks::LogSinksModel(tx).get_all();
  database::bootstrap_model::SystemMetadataModel model(tx, kGlobal);
  for (const auto& row : rows) (void)co_await model.replace(row.id(), row->to_object());
  (void)co_await db_.commit_with_write_source(std::move(tx), "migration_121");
}

// The live webhook sink gets a signing secret.
runtime::Future<void> MigrationExecutor::migrate_124() {
  namespace ls = migr_124::log_sinks;
  database::Transaction tx = co_await db_.begin_system();
  std::optional<common::document::ParsedDocument<ls::LogSinksRow>> row =
      co_await ls::LogSinksModel(tx).get_by_provider(ls::SinkType::Webhook);
  if (row.has_value()) {
    const auto& webhook = std::get<ls::WebhookConfig>((*row)->config);
    if (!webhook.hmac_secret.has_value()) {
      ls::LogSinksRow updated = **row;
      std::get<ls::WebhookConfig>(updated.config).hmac_secret =
          ls::generate_webhook_hmac_secret(*runtime_);
      (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
          .replace(row->id(), updated.to_object());
    }
  }
  (void)co_await db_.commit_with_write_source(std::move(tx), "migration_124");
}

// The backend state row in its system/user form.
runtime::Future<void> MigrationExecutor::migrate_125() {
  namespace bs = migr_125::backend_state;
  database::Transaction tx = co_await db_.begin_system();
  auto row =
      co_await database::query_system(tx, kGlobal, database::SystemIndex<bs::BackendStateTable>::by_id())
          .unique();
  if (!row.has_value()) throw errors::Error("Backend must have a state.");
  if (const auto* old = std::get_if<bs::PersistedBackendState::Old>(&(**row)->v)) {
    bs::PersistedBackendState updated{bs::PersistedBackendState::New{
        bs::SystemStopState::None, old->state == bs::OldState::Running ? bs::UserStopState::None
                                                                        : bs::UserStopState::Paused}};
    (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kGlobal)
        .replace((*row)->id(), updated.to_object());
  }
  (void)co_await db_.commit_with_write_source(std::move(tx), "migration_125");
}

}  // namespace quorva::migrations_model
