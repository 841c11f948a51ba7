// The steps of the cleanup that act on whole tables: the hard deletion of deleted tablets' rows,
// tables left Hidden too long, and the tables of namespaces whose component is gone.
#include "application/system_table_cleanup/system_table_cleanup.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cmath>

#include <boost/system/system_error.hpp>

#include "application/system_table_cleanup/metrics.h"
#include "base/log/log.h"
#include "common/bootstrap_model/table_metadata.h"
#include "common/errors/report.h"
#include "common/knobs/knobs.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/table.h"
#include "database/system_query/system_query.h"
#include "sync_types/backoff.h"
#include "value/id_v6.h"

namespace quorva::application::system_table_cleanup {

namespace bm = database::bootstrap_model;
namespace knobs = common::knobs;
using common::bootstrap_model::TableState;
using common::document::CreationTime;
using errors::Error;

namespace {

constexpr std::string_view kTarget = "application::system_table_cleanup";
constexpr size_t kMaxHiddenTables = 1000;
constexpr size_t kMaxOrphanedTables = 1024;
constexpr double kOrphanedTableAgeMs = 172800.0 * 1000.0;

// Whole milliseconds from `created` to `now`; 0 when negative.
double age_ms(CreationTime now, CreationTime created) {
  const double age = std::trunc(now.value() - created.value());
  return age < 0 ? 0 : age;
}

}  // namespace

bool hidden_table_expired(CreationTime now, CreationTime created, double limit_ms) {
  return age_ms(now, created) > limit_ms;
}

runtime::Future<void> cleanup_deleted_tablets(runtime::RuntimePtr runtime, database::Database database,
                                              database::retention::DeletedTabletReceiver receiver) {
  sync_types::Backoff backoff(sync_types::Duration::from_secs(1), sync_types::Duration::from_secs(60));
  for (;;) {
    std::optional<value::TabletId> tablet = co_await receiver.recv();
    if (!tablet.has_value()) {
      log::info(kTarget, "Deleted tablet channel closed, exiting cleanup_deleted_tablets");
      co_return;
    }
    std::optional<Error> failure;
    try {
      database::Transaction tx = co_await database.begin_system();
      co_await bm::TableModel(tx).hard_delete_tablet_document(*tablet);
      const char* source = "cleanup_deleted_tablets";
      co_await database.commit_with_write_source(std::move(tx), source);
      metrics::log_tablet_hard_deleted();
      backoff.reset();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      failure.emplace(errors::current_exception_as_error());
    }
    if (!failure.has_value()) continue;
    failure->context("cleanup_deleted_tablets failed");
    co_await errors::report_error(*failure);
    auto rng = runtime->rng();
    co_await runtime->wait(backoff.fail(*rng).to_chrono());
  }
}

runtime::Future<void> SystemTableCleanupWorker::cleanup_hidden_tables() {
  database::Transaction tx = co_await database_.begin_system();
  const double limit_ms =
      2.0 * static_cast<double>(knobs::MAX_IMPORT_AGE.get().count()) * 1000.0;
  auto rows = co_await database::query_system(tx, value::TableNamespace::global(),
                                              database::SystemIndex<bm::TablesTable>::by_creation_time())
                  .all();
  const CreationTime now = CreationTime::try_from(database_.now_ts_for_reads().ts());
  size_t deleted = 0;
  for (const auto& row : rows) {
    if (row->value().state != TableState::Hidden) continue;
    if (!hidden_table_expired(now, row->creation_time(), limit_ms)) continue;
    const value::TabletId tablet{row->id().developer_id.internal_id().bytes()};
    log::info(kTarget, "Deleting hidden table: {}", tablet.debug_string());
    bm::TableModel tables(tx);
    const auto metadata = co_await tables.get_table_metadata(tablet);
    if (metadata.value().state != TableState::Hidden) {
      throw Error(fmt::format("Condition failed: `table_metadata.state == TableState::Hidden` ({} vs "
                              "Hidden)",
                              common::bootstrap_model::debug_name(metadata.value().state)));
    }
    co_await tables.delete_table_by_id_bypassing_schema_enforcement(tablet);
    if (++deleted >= kMaxHiddenTables) break;
  }
  if (deleted == 0) co_return;
  const char* source = "system_table_cleanup";
  co_await database_.commit_with_write_source(std::move(tx), source);
  log::info(kTarget, "Deleted {} hidden tables", deleted);
}

runtime::Future<void> SystemTableCleanupWorker::cleanup_orphaned_table_namespaces() {
  database::Transaction tx = co_await database_.begin_system();
  const CreationTime now = CreationTime::try_from(tx.begin_timestamp().ts());
  const value::TableMapping mapping = tx.table_mapping();
  const auto components = tx.component_registry().all_component_paths(tx.reads());
  size_t deleted = 0;
  for (const value::TableNamespace& ns : mapping.iter_active_namespaces()) {
    const common::components::ComponentId component =
        ns.component_id().value_or(common::components::ComponentId::root());
    if (components.contains(component)) continue;
    const value::NamespacedTableMapping tables = mapping.namespace_view(ns);
    for (const value::TabletEntry& table : tables.iter()) {
      if (!tables.is_active(table.tablet_id)) continue;
      if (!table.name.is_system()) {
        const uint64_t count = co_await bm::TableModel(tx).must_count(ns, table.name);
        if (count != 0) {
          throw Error(fmt::format(
              "Non-system table {} found with {} documents in orphaned table namespace component "
              "id: {}",
              table.name.debug_string(), count, value::component_id_debug(component)));
        }
      }
      bm::TableModel model(tx);
      const auto metadata = co_await model.get_table_metadata(table.tablet_id);
      if (!(age_ms(now, metadata.creation_time()) > kOrphanedTableAgeMs)) continue;
      log::info(kTarget, "Deleting orphaned table {} in non-existent component {}",
                table.name.debug_string(), value::component_id_debug(component));
      co_await model.delete_table_by_id_bypassing_schema_enforcement(table.tablet_id);
      ++deleted;
    }
    if (deleted >= kMaxOrphanedTables) {
      log::warn(kTarget, "Hit the limit of {} tables, stopping early", kMaxOrphanedTables);
      break;
    }
  }
  const char* source = "system_table_cleanup";
  co_await database_.commit_with_write_source(std::move(tx), source);
}

}  // namespace quorva::application::system_table_cleanup
