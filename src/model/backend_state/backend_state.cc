#include "model/backend_state/backend_state.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/tracing/span.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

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

runtime::Future<void> require_running(database::Transaction& tx) {
  std::shared_ptr<const Doc> state = co_await read_backend_state(tx);
  if (!state->value().is_running()) {
    throw errors::into_error(errors::ErrorMetadata::bad_request(
        "BackendIsNotRunning", "Cannot perform this operation when the backend is not running"));
  }
}

runtime::Future<std::optional<UsageLimitStopState>> replace_usage_limit_state(
    database::Transaction& tx, UsageLimitStopState state) {
  std::shared_ptr<const Doc> row = co_await read_backend_state(tx);
  const UsageLimitStopState previous = row->value().usage_limit;
  if (previous == state) co_return std::nullopt;
  PersistedBackendState next = row->value();
  next.usage_limit = state;
  value::QuorvaObject object = next.to_object();
  const value::ResolvedDocumentId id = row->id();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, value::TableNamespace::global())
      .replace(id, std::move(object));
  co_return previous;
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

runtime::Future<void> BackendStateModel::bail_if_not_running() { return require_running(tx_); }

runtime::Future<std::optional<UsageLimitStopState>> BackendStateModel::set_usage_limit_stop_state(
    UsageLimitStopState state) {
  return replace_usage_limit_state(tx_, state);
}

}  // namespace quorva::model::backend_state
