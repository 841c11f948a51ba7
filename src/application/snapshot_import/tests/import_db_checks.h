#pragma once
// What the import tests read back from a database, each in a transaction of its own: a root
// table's document count (9999999 while counts are unavailable), whether it exists, and the
// number of snapshot-import events in the audit log.
#include <cstdint>
#include <string>

#include "database/bootstrap_model/table.h"
#include "database/database.h"
#include "model/deployment_audit_log/deployment_audit_log.h"
#include "model/deployment_audit_log/events.h"

namespace quorva::application::snapshot_import::testing {

inline runtime::Future<uint64_t> imported_count(const database::Database& db, std::string table) {
  database::Transaction tx = co_await db.begin_system();
  auto n = co_await database::bootstrap_model::TableModel(tx).count(
      value::TableNamespace::global(), value::TableName::from_str(table));
  co_return n.value_or(9999999);
}

inline runtime::Future<bool> imported_table_exists(const database::Database& db, std::string table) {
  database::Transaction tx = co_await db.begin_system();
  co_return database::bootstrap_model::TableModel(tx).table_exists(
      value::TableNamespace::global(), value::TableName::from_str(table));
}

inline runtime::Future<size_t> import_audit_rows(const database::Database& db) {
  database::Transaction tx = co_await db.begin_system();
  auto page = co_await model::deployment_audit_log::DeploymentAuditLogModel(tx).list_events_from_time(
      0, model::deployment_audit_log::DeploymentAuditLogEventKind::SnapshotImport, 100);
  co_return page.entries.size();
}

}  // namespace quorva::application::snapshot_import::testing
