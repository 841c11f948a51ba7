#include "database/bootstrap_model/system_table_models.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"

namespace quorva::database::bootstrap_model {

runtime::Future<value::TableNumber> DefaultSystemTableModels::next_system_table_number(
    Transaction& tx, value::TableNamespace ns) {
  co_return co_await TableModel(tx).next_system_table_number(std::move(ns));
}

runtime::Future<value::ResolvedDocumentId> DefaultSystemTableModels::insert_table_metadata(
    Transaction& tx, value::QuorvaObject table_metadata) {
  co_return co_await SystemMetadataModel(tx, value::TableNamespace::global())
      .insert(TablesTable::table_name(), std::move(table_metadata));
}

runtime::Future<void> DefaultSystemTableModels::add_system_index(
    Transaction& tx, value::TableNamespace ns,
    common::bootstrap_model::IndexMetadata<value::TableName> index) {
  (void)co_await IndexModel(tx).add_system_index(std::move(ns), std::move(index));
}

}  // namespace quorva::database::bootstrap_model
