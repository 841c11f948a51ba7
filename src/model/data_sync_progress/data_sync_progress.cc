#include "model/data_sync_progress/data_sync_progress.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/document/resolved_document.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"
#include "model/builtin.h"

namespace quorva::model::data_sync_progress {

value::TableName DataSyncProgressTable::table_name() {
  static const value::TableName name = builtin_table_name("_data_sync_progress");
  return name;
}

const value::FieldPath& SYNC_ID_FIELD() {
  static const value::FieldPath field = builtin_field("syncId");
  return field;
}
const value::FieldPath& LAST_UPDATED_MS_FIELD() {
  static const value::FieldPath field = builtin_field("lastUpdatedMs");
  return field;
}

const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_SYNC_ID() {
  static const auto index = database::SystemIndex<DataSyncProgressTable>::builtin(
      "by_sync_id", {SYNC_ID_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_LAST_UPDATED() {
  static const auto index = database::SystemIndex<DataSyncProgressTable>::builtin(
      "by_last_updated", {LAST_UPDATED_MS_FIELD(), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<DataSyncProgressTable>> DataSyncProgressTable::indexes() {
  return {DATA_SYNC_PROGRESS_BY_SYNC_ID(), DATA_SYNC_PROGRESS_BY_LAST_UPDATED()};
}

runtime::Future<std::optional<ParsedDataSyncProgress>> DataSyncProgressModel::get(
    std::string sync_id) {
  co_return co_await database::query_system(tx_, value::TableNamespace::global(),
                                            DATA_SYNC_PROGRESS_BY_SYNC_ID())
      .eq_str(sync_id)
      .unique();
}

}  // namespace quorva::model::data_sync_progress
