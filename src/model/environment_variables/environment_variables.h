#pragma once
// Deployment environment variables: the `_environment_variables` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::environment_variables {

struct EnvironmentVariablesTable;

const database::SystemIndex<EnvironmentVariablesTable>& ENVIRONMENT_VARIABLES_INDEX_BY_NAME();

// `_environment_variables`: `by_name` [name].
struct EnvironmentVariablesTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<EnvironmentVariablesTable>> indexes();
};

}  // namespace quorva::model::environment_variables
