#pragma once
// Authentication configuration: the `_auth` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::auth {

struct AuthTable;

// `_auth`: no own indexes.
struct AuthTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<AuthTable>> indexes() { return {}; }
};

}  // namespace quorva::model::auth
