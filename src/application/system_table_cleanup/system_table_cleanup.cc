#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <set>

#include "application/system_table_cleanup/metrics.h"
#include "base/log/log.h"
#include "common/bootstrap_model/index_config.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "common/runtime/task_names.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/index_backfills.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "model/exports/exports.h"
#include "model/modules/module_model.h"
#include "model/session_requests/session_requests.h"
#include "model/source_packages/source_packages.h"

namespace quorva::application::system_table_cleanup {

namespace bm = database::bootstrap_model;
namespace cbm = common::bootstrap_model;
namespace knobs = common::knobs;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "application::system_table_cleanup";
constexpr size_t kMaxIndexBackfillDeletions = 1000;
constexpr size_t kMaxSourcePackageDeletions = 1000;

// Whether the index is still being built: a database index Backfilling or Backfilled, a text or
// vector index Backfilling or Backfilled.
bool is_building(const cbm::IndexConfig& config) {
  if (const auto* d = std::get_if<cbm::IndexConfig::Database>(&config.v)) {
    return !std::holds_alternative<cbm::DatabaseIndexState::Enabled>(d->on_disk_state.v);
  }
  if (const auto* t = std::get_if<cbm::IndexConfig::Text>(&config.v)) {
    return !std::holds_alternative<common::search_index::TextIndexState::SnapshottedAt>(
        t->on_disk_state.v);
  }
  const auto& v = std::get<cbm::IndexConfig::Vector>(config.v);
  return !std::holds_alternative<common::search_index::VectorIndexState::SnapshottedAt>(
      v.on_disk_state.v);
}

}  // namespace

runtime::Future<void> SystemTableCleanupWorker::cleanup_index_backfills() {
  database::Transaction tx = co_await database_.begin_system();
  bm::IndexModel(tx).take_indexes_dependency();
  std::set<value::DeveloperDocumentId> building;
  for (const auto& index : tx.index().index_registry().all_indexes()) {
    if (is_building(index->value().config)) building.insert(index->id().developer_id);
  }
  auto rows =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<bm::IndexBackfillTable>::by_id())
          .all();
  size_t deleted = 0;
  bm::SystemMetadataModel model(tx, value::TableNamespace::global());
  for (const auto& row : rows) {
    const bm::IndexBackfillMetadata record =
        bm::IndexBackfillMetadata::from_object(row->value().object);
    if (building.contains(record.index_id)) continue;
    (void)co_await model.delete_document(row->id());
    if (++deleted >= kMaxIndexBackfillDeletions) break;
  }
  if (deleted == 0) co_return;
  const char* source = "system_table_cleanup";
  co_await database_.commit_with_write_source(std::move(tx), source);
  log::info(kTarget, "Deleted {} finished index backfills", deleted);
}

runtime::Future<void> SystemTableCleanupWorker::cleanup_expired_exports() {
  database::Transaction tx = co_await database_.begin_system();
  const sync_types::Timestamp cutoff = tx.begin_timestamp().ts().sub(
      sync_types::Duration::from_chrono(knobs::MAX_EXPIRED_SNAPSHOT_AGE.get()));
  const std::vector<std::string> keys =
      co_await model::exports::ExportsModel(tx).cleanup_expired(cutoff);
  for (const std::string& text : keys) {
    const storage::ObjectKey key = storage::ObjectKey::try_from(text);
    std::optional<Error> failure;
    try {
      co_await exports_storage_->delete_object(key);
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    // An archive deleted by an earlier pass whose commit then failed: nothing left to delete.
    if (failure.has_value() &&
        (co_await exports_storage_->get_object_attributes(key)).has_value()) {
      throw std::move(*failure);
    }
    metrics::log_exports_s3_cleanup();
  }
  const char* source = "system_table_cleanup";
  co_await database_.commit_with_write_source(std::move(tx), source);
  if (!keys.empty()) log::info(kTarget, "Deleted {} expired snapshots", keys.size());
}

runtime::Future<void> SystemTableCleanupWorker::cleanup_unused_source_packages() {
  database::Transaction tx = co_await database_.begin_system();
  const value::TableName packages_table = model::source_packages::SourcePackagesTable::table_name();
  const value::TableName modules_table = model::modules::ModulesTable::table_name();
  // The mapping lists one namespace per tablet of the name, deleted tablets included.
  std::vector<value::TableNamespace> namespaces;
  {
    const value::TableMapping mapping = tx.table_mapping();
    for (value::TableNamespace& ns : mapping.namespaces_for_name(packages_table)) {
      if (!mapping.namespace_view(ns).name_exists(packages_table)) continue;
      if (std::find(namespaces.begin(), namespaces.end(), ns) != namespaces.end()) continue;
      namespaces.push_back(std::move(ns));
    }
  }
  size_t deleted = 0;
  for (const value::TableNamespace& ns : namespaces) {
    std::set<value::DeveloperDocumentId> referenced;
    if (tx.table_mapping().namespace_view(ns).name_exists(modules_table)) {
      const common::components::ComponentId component =
          ns.component_id().value_or(common::components::ComponentId::root());
      for (const auto& module :
           co_await model::modules::ModuleModel(tx).get_all_metadata(component)) {
        referenced.insert((*module)->source_package_id.id());
      }
    }
    auto rows =
        co_await database::query_system(
            tx, ns, database::SystemIndex<model::source_packages::SourcePackagesTable>::by_id())
            .all();
    bm::SystemMetadataModel model(tx, ns);
    for (const auto& row : rows) {
      if (referenced.contains(row->id().developer_id)) continue;
      (void)co_await model.delete_document(row->id());
      if (++deleted >= kMaxSourcePackageDeletions) break;
    }
    if (deleted >= kMaxSourcePackageDeletions) break;
  }
  if (deleted == 0) co_return;
  const char* source = "cleanup_unused_source_packages";
  co_await database_.commit_with_write_source(std::move(tx), source);
  log::info(kTarget, "Deleted {} unreferenced SourcePackages", deleted);
}

runtime::Future<void> SystemTableCleanupWorker::run() {
  log::info(kTarget, "Starting SystemTableCleanupWorker");
  auto limiter = std::make_shared<runtime::RateLimiter>(
      runtime_, runtime::Quota::per_second(knobs::SYSTEM_TABLE_ROWS_PER_SECOND.get().get()));
  std::optional<CleanupCursor> session_cursor;
  const double frequency = static_cast<double>(knobs::SYSTEM_TABLE_CLEANUP_FREQUENCY.get().count());
  for (;;) {
    const uint32_t r = runtime_->rng()->next_u32();
    const double fraction = static_cast<double>(r >> 8) / static_cast<double>(1u << 24);
    co_await runtime_->wait(std::chrono::duration_cast<runtime::Duration>(
        std::chrono::duration<double>(fraction * frequency)));
    co_await cleanup_hidden_tables();
    co_await cleanup_orphaned_table_namespaces();
    co_await cleanup_index_backfills();
    co_await cleanup_expired_exports();
    co_await cleanup_unused_source_packages();
    // Unset durations switch the worker off before it gets here.
    const auto retention = std::chrono::duration_cast<std::chrono::nanoseconds>(
        *knobs::MAX_SESSION_CLEANUP_DURATION.get());
    const common::types::RepeatableTimestamp cutoff_ts =
        database_.now_ts_for_reads().sub(sync_types::Duration::from_chrono(retention));
    const common::document::CreationTime cutoff =
        common::document::CreationTime::try_from(cutoff_ts.ts());
    session_cursor =
        co_await cleanup_system_table(model::session_requests::SessionRequestsTable::table_name(),
                                      std::move(session_cursor), cutoff, limiter);
  }
}

namespace {

runtime::Future<void> cleanup_loop(std::shared_ptr<SystemTableCleanupWorker> worker,
                                   runtime::RuntimePtr runtime, database::Database database,
                                   database::retention::DeletedTabletReceiver deleted_tablets) {
  if (!knobs::MAX_SESSION_CLEANUP_DURATION.get().has_value()) {
    log::error(kTarget,
               "Forcibly disabling system table cleanup, exiting SystemTableCleanupWorker...");
    co_return;  // the receiver goes with this frame, closing the channel
  }
  std::unique_ptr<runtime::SpawnHandle> deleted =
      runtime->spawn(runtime::task_names::kCleanupDeletedTablets,
                     cleanup_deleted_tablets(runtime, database, std::move(deleted_tablets)));
  for (;;) {
    std::optional<Error> failure;
    try {
      co_await worker->run();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) failure.emplace("SystemTableCleanupWorker stopped");
    failure->context("SystemTableCleanupWorker died");
    co_await errors::report_error(*failure);
  }
}

}  // namespace

std::unique_ptr<runtime::SpawnHandle> SystemTableCleanupWorker::create(
    runtime::RuntimePtr runtime, database::Database database, storage::StoragePtr exports_storage,
    database::retention::DeletedTabletReceiver deleted_tablets) {
  auto worker =
      std::make_shared<SystemTableCleanupWorker>(runtime, database, std::move(exports_storage));
  return runtime->spawn(
      runtime::task_names::kSystemTableCleanupWorker,
      cleanup_loop(std::move(worker), runtime, std::move(database), std::move(deleted_tablets)));
}

}  // namespace quorva::application::system_table_cleanup
