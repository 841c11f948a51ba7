#include "database/bootstrap_model/next_persistence_index_id.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/system_table_models.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

using common::types::PersistenceIndexId;

runtime::Future<void> NextPersistenceIndexIdModel::initialize() {
  DefaultSystemTableModels models;
  const bool created =
      co_await create_system_table(tx_, models, value::TableNamespace::global(),
                                   NextPersistenceIndexIdTable::table_name(), std::nullopt);
  if (!created) co_return;
  NextPersistenceIndexIdMetadata row{PersistenceIndexId::try_from(1)};
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .insert(NextPersistenceIndexIdTable::table_name(), row.to_object());
}

runtime::Future<std::vector<PersistenceIndexId>> NextPersistenceIndexIdModel::allocate(
    size_t count) {
  std::vector<PersistenceIndexId> ids;
  if (count == 0) co_return ids;
  if (count > std::numeric_limits<uint32_t>::max()) {
    throw errors::Error("out of range integral type conversion attempted")
        .context("too many persistence index IDs requested");
  }
  std::optional<SystemRecordPtr<NextPersistenceIndexIdTable>> row =
      co_await query_system(tx_, value::TableNamespace::global(),
                            SystemIndex<NextPersistenceIndexIdTable>::by_id())
          .unique();
  if (!row) throw errors::Error("next persistence index ID is not initialized");
  const uint64_t first = (*row)->value().next_id.value();
  const uint64_t end = first + count;
  if (end > std::numeric_limits<uint32_t>::max()) {
    throw errors::Error("exhausted persistence index IDs");
  }
  NextPersistenceIndexIdMetadata next{PersistenceIndexId::try_from(static_cast<uint32_t>(end))};
  (void)co_await SystemMetadataModel(tx_, value::TableNamespace::global())
      .replace((*row)->id(), next.to_object());
  ids.reserve(count);
  for (uint64_t id = first; id < end; ++id) {
    ids.push_back(PersistenceIndexId::try_from(static_cast<uint32_t>(id)));
  }
  co_return ids;
}

}  // namespace quorva::database::bootstrap_model
