#pragma once
// Function configuration: the `_udf_config` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::config {

struct UdfConfigTable;

// `_udf_config`: no own indexes.
struct UdfConfigTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<UdfConfigTable>> indexes() { return {}; }
};

}  // namespace quorva::model::config
