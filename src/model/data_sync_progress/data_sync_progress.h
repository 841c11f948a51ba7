#pragma once
// Progress of data syncs: the `_data_sync_progress` table and the lookup of one sync's record.
// The record and its stored document are in types.h.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "model/data_sync_progress/types.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::model::data_sync_progress {

struct DataSyncProgressTable;

const value::FieldPath& SYNC_ID_FIELD();
const value::FieldPath& LAST_UPDATED_MS_FIELD();
const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_SYNC_ID();
const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_LAST_UPDATED();
inline const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_INDEX_BY_SYNC_ID() {
  return DATA_SYNC_PROGRESS_BY_SYNC_ID();
}
inline const database::SystemIndex<DataSyncProgressTable>&
DATA_SYNC_PROGRESS_INDEX_BY_LAST_UPDATED() {
  return DATA_SYNC_PROGRESS_BY_LAST_UPDATED();
}

// `_data_sync_progress`: `by_sync_id` [syncId, _creationTime]; `by_last_updated` [lastUpdatedMs,
// _creationTime]. A document must read as a `DataSyncProgressMetadata`.
struct DataSyncProgressTable {
  using Metadata = DataSyncProgressMetadata;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<DataSyncProgressTable>> indexes();
};

using ParsedDataSyncProgress =
    std::shared_ptr<const common::document::ParsedDocument<DataSyncProgressMetadata>>;

class DataSyncProgressModel {
 public:
  explicit DataSyncProgressModel(database::Transaction& tx) : tx_(tx) {}

  // The record of `sync_id` (the query's shared handle), none when there is none; two fail with
  // "expected at most 1 document from index _data_sync_progress.by_sync_id, got 2". Reads at
  // most two documents; the range read enters the transaction's read set.
  runtime::Future<std::optional<ParsedDataSyncProgress>> get(std::string sync_id);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::data_sync_progress
