#pragma once
// Progress of data syncs: the `_data_sync_progress` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::data_sync_progress {

struct DataSyncProgressTable;

const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_SYNC_ID();
const database::SystemIndex<DataSyncProgressTable>& DATA_SYNC_PROGRESS_BY_LAST_UPDATED();

// `_data_sync_progress`: `by_sync_id` [syncId, _creationTime]; `by_last_updated` [lastUpdatedMs,
// _creationTime].
struct DataSyncProgressTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<DataSyncProgressTable>> indexes();
};

}  // namespace quorva::model::data_sync_progress
