#include "model/snapshot_imports/snapshot_imports.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::snapshot_imports {

value::TableName SnapshotImportsTable::table_name() {
  static const value::TableName name = builtin_table_name("_snapshot_imports");
  return name;
}

}  // namespace quorva::model::snapshot_imports
