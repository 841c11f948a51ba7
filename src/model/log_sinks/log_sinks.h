#pragma once
// `_log_sinks`: the configured log destinations of the deployment, one row per sink
// (model/log_sinks/types.h), and typed access to them inside one transaction.
//
// Invariant kept by the model: at most one row per sink type whose state is not tombstoned (the
// live row of its type). Adding a sink tombstones the live row of its type; tombstoned rows stay
// until the log manager deletes them. The table has no indexes of its own: lookups by kind read
// every row through `by_id` (a handful of rows), a lookup by id reads one document.
#include <memory>
#include <optional>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/log_sinks/types.h"
#include "value/document_id.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::log_sinks {

struct LogSinksTable {
  using Metadata = LogSinksRow;
  // "_log_sinks".
  static value::TableName table_name();
  static std::vector<database::SystemIndex<LogSinksTable>> indexes() { return {}; }
};

using LogSinkDoc = common::document::ParsedDocument<LogSinksRow>;
using LogSinkDocPtr = std::shared_ptr<const LogSinkDoc>;

// The error of a lookup by id that finds no row: NotFound "LogStreamDoesntExist", "No log stream
// with the given id {} exists for this deployment.".
errors::Error log_stream_doesnt_exist(const value::DeveloperDocumentId& id);

// Reads and writes in the caller's transaction, in the root namespace; nothing is visible to
// others before the caller commits, and a caller that gets an error drops the transaction.
class LogSinksModel {
 public:
  explicit LogSinksModel(database::Transaction& tx) : tx_(tx) {}

  // Every row, tombstoned ones included, in id order.
  runtime::Future<std::vector<LogSinkDocPtr>> get_all();
  // The rows of one sink type, in any state, in id order.
  runtime::Future<std::vector<LogSinkDocPtr>> get_by_provider_including_tombstoned(SinkType type);
  // The live row of the type, or none; two live rows fail with "Multiple sinks found of the same
  // type: {}" (the type's debug name).
  runtime::Future<std::optional<LogSinkDocPtr>> get_by_provider(SinkType type);
  // The row with the id, whatever its state; `log_stream_doesnt_exist` when there is none.
  runtime::Future<LogSinkDocPtr> must_get_including_tombstoned(value::DeveloperDocumentId id);
  // The same, none when there is no such row.
  runtime::Future<std::optional<LogSinkDocPtr>> get_including_tombstoned(
      value::DeveloperDocumentId id);
  // Sets only the row's "status" (any state over any state).
  runtime::Future<void> patch_status(value::DeveloperDocumentId id, SinkState status);
  // Sets only the row's "config"; the state stays.
  runtime::Future<void> patch_config(value::DeveloperDocumentId id, SinkConfig config);
  // Tombstones the live row of the configuration's type, if any, and inserts a pending row.
  runtime::Future<value::DeveloperDocumentId> add_or_update(SinkConfig config);
  // Deletes the live row of the configuration's type outright, if any, then `add_or_update`.
  runtime::Future<void> add_on_startup(SinkConfig config);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::log_sinks
