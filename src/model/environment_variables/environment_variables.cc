#include "model/environment_variables/environment_variables.h"

#include "common/document/resolved_document.h"
#include "model/builtin.h"

namespace quorva::model::environment_variables {

value::TableName EnvironmentVariablesTable::table_name() {
  static const value::TableName name = builtin_table_name("_environment_variables");
  return name;
}

const database::SystemIndex<EnvironmentVariablesTable>& ENVIRONMENT_VARIABLES_INDEX_BY_NAME() {
  static const auto index =
      database::SystemIndex<EnvironmentVariablesTable>::builtin("by_name", {builtin_field("name")});
  return index;
}

std::vector<database::SystemIndex<EnvironmentVariablesTable>> EnvironmentVariablesTable::indexes() {
  return {ENVIRONMENT_VARIABLES_INDEX_BY_NAME()};
}

}  // namespace quorva::model::environment_variables
