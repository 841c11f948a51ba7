#include "model/data_sync_progress/data_sync_progress.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::data_sync_progress {

value::TableName DataSyncProgressTable::table_name() {
  static const value::TableName name = builtin_table_name("_data_sync_progress");
  return name;
}

const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_SYNC_ID() {
  static const auto index = database::SystemIndex<DataSyncProgressTable>::builtin(
      "by_sync_id", {builtin_field("syncId"), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_LAST_UPDATED() {
  static const auto index = database::SystemIndex<DataSyncProgressTable>::builtin(
      "by_last_updated",
      {builtin_field("lastUpdatedMs"), common::document::CREATION_TIME_FIELD_PATH()});
  return index;
}

std::vector<database::SystemIndex<DataSyncProgressTable>> DataSyncProgressTable::indexes() {
  return {DATA_SYNC_PROGRESS_BY_SYNC_ID(), DATA_SYNC_PROGRESS_BY_LAST_UPDATED()};
}

}  // namespace quorva::model::data_sync_progress
