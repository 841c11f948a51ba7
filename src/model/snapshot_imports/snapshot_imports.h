#pragma once
// Snapshot imports: the `_snapshot_imports` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::snapshot_imports {

struct SnapshotImportsTable;

// `_snapshot_imports`: no own indexes.
struct SnapshotImportsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<SnapshotImportsTable>> indexes() { return {}; }
};

}  // namespace quorva::model::snapshot_imports
