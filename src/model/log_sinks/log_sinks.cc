#include "model/log_sinks/log_sinks.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "common/tracing/span.h"
#include "common/types/maybe_value.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "model/builtin.h"

namespace quorva::model::log_sinks {

namespace {

const value::TableNamespace kRoot = value::TableNamespace::global();

using Span = common::tracing::Span;

runtime::Future<std::vector<LogSinkDocPtr>> read_all(database::Transaction& tx) {
  std::vector<LogSinkDocPtr> rows =
      co_await database::query_system(tx, kRoot, database::SystemIndex<LogSinksTable>::by_id())
          .all();
  co_return rows;
}

runtime::Future<std::optional<LogSinkDocPtr>> live_row(database::Transaction& tx, SinkType type) {
  std::vector<LogSinkDocPtr> rows = co_await read_all(tx);
  std::optional<LogSinkDocPtr> live;
  for (LogSinkDocPtr& row : rows) {
    if (row->value().config.sink_type() != type || row->value().status.is_tombstoned()) continue;
    if (live) {
      throw errors::Error(
          fmt::format("Multiple sinks found of the same type: {}", debug_name(type)));
    }
    live = std::move(row);
  }
  co_return live;
}

runtime::Future<std::optional<LogSinkDocPtr>> get_by_id(database::Transaction& tx,
                                                        const value::DeveloperDocumentId& id) {
  std::optional<LogSinkDocPtr> row =
      co_await database::query_system(tx, kRoot, database::SystemIndex<LogSinksTable>::by_id())
          .eq_str(id.encode())
          .exact_key()
          .unique();
  co_return row;
}

runtime::Future<LogSinkDocPtr> must_get(database::Transaction& tx,
                                        const value::DeveloperDocumentId& id) {
  std::optional<LogSinkDocPtr> row = co_await get_by_id(tx, id);
  if (!row) throw log_stream_doesnt_exist(id);
  co_return std::move(*row);
}

runtime::Future<void> patch_field(database::Transaction& tx, const value::DeveloperDocumentId& id,
                                  const char* field, value::QuorvaObject stored) {
  LogSinkDocPtr row = co_await must_get(tx, id);
  std::map<value::FieldName, common::types::MaybeValue> fields;
  fields.emplace(value::FieldName::from_str(field),
                 common::types::MaybeValue(value::QuorvaValue(std::move(stored))));
  database::PatchValue patch = database::PatchValue::from_map(std::move(fields));
  const value::ResolvedDocumentId doc_id = row->id();
  (void)co_await database::bootstrap_model::SystemMetadataModel(tx, kRoot).patch(doc_id,
                                                                                 std::move(patch));
}

runtime::Future<value::DeveloperDocumentId> add(database::Transaction& tx, SinkConfig config) {
  std::optional<LogSinkDocPtr> live = co_await live_row(tx, config.sink_type());
  if (live) {
    const value::DeveloperDocumentId live_id = (*live)->id().developer_id;
    SinkState tombstone = SinkTombstoned{};
    co_await patch_field(tx, live_id, "status", tombstone.to_object());
  }
  LogSinksRow row{SinkPending{}, std::move(config)};
  value::QuorvaObject object = row.to_object();
  const value::ResolvedDocumentId id =
      co_await database::bootstrap_model::SystemMetadataModel(tx, kRoot).insert(
          LogSinksTable::table_name(), std::move(object));
  co_return id.developer_id;
}

}  // namespace

value::TableName LogSinksTable::table_name() {
  static const value::TableName name = builtin_table_name("_log_sinks");
  return name;
}

errors::Error log_stream_doesnt_exist(const value::DeveloperDocumentId& id) {
  return errors::into_error(errors::ErrorMetadata::not_found(
      "LogStreamDoesntExist",
      fmt::format("No log stream with the given id {} exists for this deployment.", id.encode())));
}

runtime::Future<std::vector<LogSinkDocPtr>> LogSinksModel::get_all() {
  Span span = Span::enter_with_local_parent("model::log_sinks::LogSinksModel::get_all");
  std::vector<LogSinkDocPtr> rows = co_await read_all(tx_);
  co_return rows;
}

runtime::Future<std::vector<LogSinkDocPtr>> LogSinksModel::get_by_provider_including_tombstoned(
    SinkType type) {
  std::vector<LogSinkDocPtr> rows = co_await read_all(tx_);
  std::erase_if(rows,
                [&](const LogSinkDocPtr& r) { return r->value().config.sink_type() != type; });
  co_return rows;
}

runtime::Future<std::optional<LogSinkDocPtr>> LogSinksModel::get_by_provider(SinkType type) {
  std::optional<LogSinkDocPtr> row = co_await live_row(tx_, type);
  co_return row;
}

runtime::Future<LogSinkDocPtr> LogSinksModel::must_get_including_tombstoned(
    value::DeveloperDocumentId id) {
  LogSinkDocPtr row = co_await must_get(tx_, id);
  co_return row;
}

runtime::Future<std::optional<LogSinkDocPtr>> LogSinksModel::get_including_tombstoned(
    value::DeveloperDocumentId id) {
  std::optional<LogSinkDocPtr> row = co_await get_by_id(tx_, id);
  co_return row;
}

runtime::Future<void> LogSinksModel::patch_status(value::DeveloperDocumentId id, SinkState status) {
  Span span = Span::enter_with_local_parent("model::log_sinks::LogSinksModel::patch_status");
  value::QuorvaObject stored = status.to_object();
  co_await patch_field(tx_, id, "status", std::move(stored));
}

runtime::Future<void> LogSinksModel::patch_config(value::DeveloperDocumentId id,
                                                  SinkConfig config) {
  Span span = Span::enter_with_local_parent("model::log_sinks::LogSinksModel::patch_config");
  value::QuorvaObject stored = config.to_object();
  co_await patch_field(tx_, id, "config", std::move(stored));
}

runtime::Future<value::DeveloperDocumentId> LogSinksModel::add_or_update(SinkConfig config) {
  Span span = Span::enter_with_local_parent("model::log_sinks::LogSinksModel::add_or_update");
  value::DeveloperDocumentId id = co_await add(tx_, std::move(config));
  co_return id;
}

runtime::Future<void> LogSinksModel::add_on_startup(SinkConfig config) {
  Span span = Span::enter_with_local_parent("model::log_sinks::LogSinksModel::add_on_startup");
  std::optional<LogSinkDocPtr> live = co_await live_row(tx_, config.sink_type());
  if (live) {
    const value::ResolvedDocumentId doc_id = (*live)->id();
    (void)co_await database::bootstrap_model::SystemMetadataModel(tx_, kRoot)
        .delete_document(doc_id);
  }
  (void)co_await add(tx_, std::move(config));
}

}  // namespace quorva::model::log_sinks
