// Dropping tables: the index records go, the `_tables` row stays behind in state Deleting (its
// number stays taken; see table.h).
#include "errors/error_chain.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <utility>

#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/schema.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

runtime::Future<void> TableModel::delete_active_table(value::TableNamespace ns,
                                                      value::TableName name) {
  if (!tx_.table_mapping().namespace_view(ns).name_exists(name)) co_return;
  co_await SchemaModel(tx_, ns).enforce_table_deletion(name);
  const value::TabletId tablet = tx_.table_mapping().namespace_view(ns).id(name).tablet_id;
  co_await delete_table_by_id_bypassing_schema_enforcement(tablet);
}

runtime::Future<void> TableModel::delete_table_by_id_bypassing_schema_enforcement(
    value::TabletId tablet) {
  IndexModel(tx_).take_indexes_dependency();
  // Database, text and vector records alike, enabled before pending (the registry's order).
  std::vector<indexing::SharedIndexDocument> indexes;
  for (auto& index : tx_.index().index_registry().all_indexes()) {
    if (index->value().name.table() == tablet) indexes.push_back(std::move(index));
  }
  SystemMetadataModel global(tx_, value::TableNamespace::global());
  for (const auto& index : indexes) {
    (void)co_await global.delete_document(index->id());
  }
  common::document::ParsedDocument<TableMetadata> row = co_await get_table_metadata(tablet);
  TableMetadata deleting = row.value();
  deleting.state = TableState::Deleting;
  (void)co_await global.replace(row.id(), deleting.to_object());
}

runtime::Future<void> TableModel::hard_delete_tablet_document(value::TabletId tablet) {
  if (!tx_.table_mapping().id_exists(tablet)) co_return;
  common::document::ParsedDocument<TableMetadata> row = co_await get_table_metadata(tablet);
  if (row.value().state != TableState::Deleting) {
    throw errors::Error("Cannot delete a tablet that is not in deleting state");
  }
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global()).delete_document(row.id());
}

}  // namespace quorva::database::bootstrap_model
