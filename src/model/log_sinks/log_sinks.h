#pragma once
// Log sink configurations: the `_log_sinks` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::log_sinks {

struct LogSinksTable;

// `_log_sinks`: no own indexes.
struct LogSinksTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<LogSinksTable>> indexes() { return {}; }
};

}  // namespace quorva::model::log_sinks
