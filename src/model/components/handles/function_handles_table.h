#pragma once
// Function handles of components: the `_function_handles` table, one record per (component,
// function path) that a push deployed; the record's document id is the handle.
#include <vector>

#include "common/bootstrap_model/components/handles/function_handle.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::components {

struct FunctionHandlesTable;

const database::SystemIndex<FunctionHandlesTable>& BY_COMPONENT_PATH_INDEX();

// `_function_handles`: `by_component_path` [component, path].
struct FunctionHandlesTable {
  using Metadata = common::components::FunctionHandleMetadata;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<FunctionHandlesTable>> indexes();
};

}  // namespace quorva::model::components
