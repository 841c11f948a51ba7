#pragma once
// Snapshot exports: the `_exports` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "database/system_query/system_table.h"
#include "value/table_name.h"

namespace quorva::model::exports {

struct ExportsTable;

const database::SystemIndex<ExportsTable>& EXPORTS_BY_STATE_AND_TS_INDEX();
const database::SystemIndex<ExportsTable>& EXPORTS_BY_REQUESTOR();

// `_exports`: `by_state_and_ts` [state, start_ts]; `by_requestor` [requestor, _creationTime].
struct ExportsTable {
  using Metadata = database::bootstrap_model::UncheckedSystemRecord;
  static value::TableName table_name();
  static std::vector<database::SystemIndex<ExportsTable>> indexes();
};

}  // namespace quorva::model::exports
