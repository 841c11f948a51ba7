#pragma once
// How snapshot import writes documents: one document into an existing table (possibly Hidden)
// named by its tablet, keeping the `_id` and `_creationTime` the exported document carries.
//
// Compared with the user-facing insert: the table is never created; of the system tables only the
// bootstrap ones are refused ("Cannot import into bootstrap system table {}"); virtual tables are
// refused (BadRequest "ReadOnlyTable"); the identity must hold the `ImportBackups` right; the
// schema check names the table as the caller's table mapping does. A `_id` of another table
// number, or one a document of the table already has, fails with BadRequest "ImportConflict": an
// import never overwrites or duplicates a document.
#include <string_view>

#include "common/identity/identity.h"
#include "common/runtime/runtime.h"
#include "value/id_v6.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

// The check of a deployment operation (by its name, e.g. "ImportBackups"): the system identity
// may do everything; an admin (or an admin acting as a user) whose allowed operations are empty or
// name the operation may do it, else Forbidden "OperationNotPermitted"; anyone else is refused
// with Forbidden "BadDeployKey".
void require_deployment_operation(const common::identity::Identity& identity,
                                  std::string_view operation, std::string_view action);

class ImportFacingModel {
 public:
  explicit ImportFacingModel(Transaction& tx) : tx_(tx) {}

  // Writes `value` as a new document of the target table (its tablet and number); `table_name` is
  // the table's name, `schema_mapping` the mapping under which the schema checks name it.
  runtime::Future<value::DeveloperDocumentId> insert(value::TabletIdAndTableNumber table_id,
                                                     value::TableName table_name,
                                                     value::QuorvaObject value,
                                                     value::TableMapping schema_mapping);

 private:
  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
