#pragma once
// Function handles of components: the `_function_handles` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::components {

struct FunctionHandlesTable;

const database::SystemIndex<FunctionHandlesTable>& BY_COMPONENT_PATH_INDEX();

// `_function_handles`: `by_component_path` [component, path].
struct FunctionHandlesTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<FunctionHandlesTable>> indexes();
};

}  // namespace quorva::model::components
