#pragma once
// `_db`: its table definition and the model that reads and writes its one row inside a caller's
// transaction (global namespace). Nothing is committed here.
#include <optional>
#include <string>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "migrations_model/types.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::migrations_model {

// The version of the stored system data this server expects; a fresh store starts at it.
inline constexpr int64_t DB_METADATA_VERSION = 129;

struct DatabaseGlobalsTable {
  using Metadata = DatabaseGlobals;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<DatabaseGlobalsTable>> indexes() { return {}; }
};

using ParsedDatabaseGlobals = common::document::ParsedDocument<DatabaseGlobals>;

class DatabaseGlobalsModel {
 public:
  explicit DatabaseGlobalsModel(database::Transaction& tx) : tx_(tx) {}

  // The row. "Database globals were not found??" when `_db` is empty, "Received more than one
  // value for query" when it holds several, the parse error (under "Failed to parse document id:
  // {}") for a row that does not read.
  runtime::Future<ParsedDatabaseGlobals> database_globals();

  // Inserts the first row: `DB_METADATA_VERSION`, a fresh random secret, no storage type.
  runtime::Future<void> initialize();

  // Checks the configured storage backend against the recorded one, records it when none is
  // recorded (or a local directory moved), and returns what is recorded now. Fails, writing
  // nothing, with "Cannot use s3 storage path {} with {}" for a prefix of another instance and
  // "Database was initialized with {}, but backend started up with {}." for another backend kind.
  runtime::Future<StorageType> initialize_storage_tag(StorageTagInitializer initializer,
                                                      std::string instance_name);

  // Replaces the row (by the parsed document's id) with the record.
  runtime::Future<void> replace_database_globals(ParsedDatabaseGlobals globals);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::migrations_model
