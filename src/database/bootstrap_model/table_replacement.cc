// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/bootstrap_model/table_replacement.h"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "common/bootstrap_model/index_metadata.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/table.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

namespace cb = common::bootstrap_model;

runtime::Future<void> replace_with_empty_table(Transaction& tx, const value::TableNamespace& ns,
                                               const ErasedSystemTable& table) {
  const value::TableName name = table.table_name();
  const std::optional<value::TabletId> tablet =
      tx.table_mapping().namespace_view(ns).id_if_exists(name);
  if (!tablet) {
    throw errors::Error(fmt::format("Table {} not found in {}", name.to_string(), ns.debug_string()));
  }
  TableModel tables(tx);
  co_await tables.delete_table_by_id_bypassing_schema_enforcement(*tablet);
  (void)co_await tables._insert_table_metadata(ns, name, std::nullopt, TableState::Active);
  for (ErasedSystemIndex& index : table.indexes()) {
    DeveloperIndexMetadata metadata{
        std::move(index.name),
        cb::IndexConfig{cb::IndexConfig::Database{cb::DatabaseIndexSpec{std::move(index.fields)},
                                                  cb::DatabaseIndexState::enabled(),
                                                  std::nullopt}}};
    (void)co_await IndexModel(tx).add_system_index(ns, std::move(metadata));
  }
}

}  // namespace quorva::database::bootstrap_model
