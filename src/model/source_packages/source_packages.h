#pragma once
// Source packages: the `_source_packages` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::source_packages {

struct SourcePackagesTable;

// `_source_packages`: no own indexes.
struct SourcePackagesTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<SourcePackagesTable>> indexes() { return {}; }
};

}  // namespace quorva::model::source_packages
