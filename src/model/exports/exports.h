#pragma once
// Snapshot exports: the `_exports` table.
//
// The typed records of these tables come with their own models; until then a document is
// checked only to be an object.
#include <string>
#include <vector>

#include "database/bootstrap_model/defaults.h"
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "sync_types/timestamp.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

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

// The `_exports` rows of the root namespace as far as their cleanup needs them. The full typed
// record of an export comes with the export model; this reads only the fields below.
class ExportsModel {
 public:
  explicit ExportsModel(database::Transaction& tx) : tx_(tx) {}

  // Deletes, in the transaction, the exports that ended before `cutoff`: Completed ones whose
  // `expiration_ts` is below it, Failed ones whose `failed_ts` is, Canceled ones whose
  // `canceled_ts` (or `cancelled_ts`) is; Requested and InProgress rows are kept. Returns the
  // `zip_object_key` of each deleted Completed export, in row order. A row whose state or needed
  // field cannot be read fails under "Failed to parse document id: {}".
  runtime::Future<std::vector<std::string>> cleanup_expired(sync_types::Timestamp cutoff);

 private:
  database::Transaction& tx_;
};

}  // namespace quorva::model::exports
