#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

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
#include "model/session_requests/session_requests.h"

namespace quorva::application::system_table_cleanup {

namespace bm = database::bootstrap_model;
namespace cbm = common::bootstrap_model;
namespace knobs = common::knobs;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "application::system_table_cleanup";
constexpr size_t kMaxIndexBackfillDeletions = 1000;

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
  auto rows = co_await database::query_system(tx, value::TableNamespace::global(),
                                              database::SystemIndex<bm::IndexBackfillTable>::by_id())
                  .all();
  size_t deleted = 0;
  bm::SystemMetadataModel model(tx, value::TableNamespace::global());
  for (const auto& row : rows) {
    const bm::IndexBackfillMetadata record = bm::IndexBackfillMetadata::from_object(row->value().object);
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
  co_return;
}

runtime::Future<void> SystemTableCleanupWorker::cleanup_unused_source_packages() {
  co_return;
}

runtime::Future<void> SystemTableCleanupWorker::run() {
  log::info(kTarget, "Starting SystemTableCleanupWorker");
  auto limiter = std::make_shared<runtime::RateLimiter>(
      runtime_, runtime::Quota::per_second(knobs::SYSTEM_TABLE_ROWS_PER_SECOND.get().get()));
  std::optional<CleanupCursor> session_cursor;
  const double frequency =
      static_cast<double>(knobs::SYSTEM_TABLE_CLEANUP_FREQUENCY.get().count());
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
    session_cursor = co_await cleanup_system_table(
        model::session_requests::SessionRequestsTable::table_name(), std::move(session_cursor),
        cutoff, limiter);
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
  std::unique_ptr<runtime::SpawnHandle> deleted = runtime->spawn(
      runtime::task_names::kCleanupDeletedTablets,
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
    runtime::RuntimePtr runtime, database::Database database,
    database::retention::DeletedTabletReceiver deleted_tablets) {
  auto worker = std::make_shared<SystemTableCleanupWorker>(runtime, database);
  return runtime->spawn(runtime::task_names::kSystemTableCleanupWorker,
                        cleanup_loop(std::move(worker), runtime, std::move(database),
                                     std::move(deleted_tablets)));
}

}  // namespace quorva::application::system_table_cleanup
