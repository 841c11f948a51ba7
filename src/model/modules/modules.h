#pragma once
// Deployed modules: the `_modules` table (one row per module path).
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::modules {

struct ModulesTable;

const database::SystemIndex<ModulesTable>& MODULES_BY_PATH_INDEX();

// `_modules`: `by_path` [path].
struct ModulesTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ModulesTable>> indexes();
};

}  // namespace quorva::model::modules
