#include "model/components/handles/function_handles_table.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::components {

value::TableName FunctionHandlesTable::table_name() {
  static const value::TableName name = builtin_table_name("_function_handles");
  return name;
}

const database::SystemIndex<FunctionHandlesTable>& BY_COMPONENT_PATH_INDEX() {
  static const auto index = database::SystemIndex<FunctionHandlesTable>::builtin(
      "by_component_path", {builtin_field("component"), builtin_field("path")});
  return index;
}

std::vector<database::SystemIndex<FunctionHandlesTable>> FunctionHandlesTable::indexes() {
  return {BY_COMPONENT_PATH_INDEX()};
}

}  // namespace quorva::model::components
