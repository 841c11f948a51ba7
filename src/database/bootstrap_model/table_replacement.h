#pragma once
// Emptying a system table at once, whatever it holds: its current tablet is dropped as a deleted
// table is (its documents go with the background deletion of dropped tables) and a new empty
// table of the same name takes its place, with the indexes the table declares.
#include "common/runtime/runtime.h"
#include "database/system_query/system_table.h"
#include "value/table_mapping.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

// Replaces system table `table` of `ns` by an empty one inside `tx`: the current tablet is
// deleted without schema enforcement, a new Active table of the same name is created (with its
// `by_id` and `by_creation_time` indexes) and each declared index is added enabled. Fails with
// "Table {} not found in {}" when the namespace has no active table of that name, and with the
// models' errors (the identity must be an instance admin or the system to add the indexes).
runtime::Future<void> replace_with_empty_table(Transaction& tx, const value::TableNamespace& ns,
                                               const ErasedSystemTable& table);

}  // namespace quorva::database::bootstrap_model
