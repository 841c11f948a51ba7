#include "model/backend_state/backend_state.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/tracing/span.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::model::backend_state {

namespace {

using Doc = common::document::ParsedDocument<PersistedBackendState>;

runtime::Future<std::shared_ptr<const Doc>> read_backend_state(database::Transaction& tx) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "model::backend_state::BackendStateModel::get_backend_state");
  std::optional<database::SystemRecordPtr<BackendStateTable>> row =
      co_await database::query_system(tx, value::TableNamespace::global(),
                                      database::SystemIndex<BackendStateTable>::by_id())
          .unique();
  if (!row) throw errors::Error("Backend must have a state.");
  co_return std::move(*row);
}

}  // namespace

value::TableName BackendStateTable::table_name() {
  static const value::TableName name = value::TableName::from_str("_backend_state");
  return name;
}

runtime::Future<std::shared_ptr<const Doc>> BackendStateModel::get_backend_state() {
  // The frame holds the transaction, not this short-lived model.
  return read_backend_state(tx_);
}

}  // namespace quorva::model::backend_state
