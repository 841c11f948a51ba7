#pragma once
// System tables inside a transaction: where a typed query of a system table starts, and creating a
// system table with its two system indexes.
//
// The typed query builder and the system-table models live in the system metadata layer, which
// sits above the transaction; this file takes what it needs of them through `SystemTableModels`
// and hands the query builder the checked tablet (`system_table_for_query`).
#include <optional>

#include "common/bootstrap_model/index_metadata.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "database/transaction.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::database {

// System table numbers chosen from a requested number lie in [512, 9999]: numbers below are
// reserved for legacy tables, numbers from 10000 on for user tables.
inline constexpr uint32_t kMinSystemTableNumber = 512;
inline constexpr uint32_t kMinUserTableNumber = 10000;

// The start of `query_system`: records the table-mapping dependency and returns the tablet of
// `table_name` in `ns`; a namespace without that table fails with "Index {} not present in {}"
// (`index_name` in its display form, the namespace in its debug form; the message names the index
// although the check is on the table).
value::TabletId system_table_for_query(Transaction& tx, const value::TableNamespace& ns,
                                       const value::TableName& table_name,
                                       const common::types::IndexName& index_name);

// What `create_system_table` needs of the system metadata models.
class SystemTableModels {
 public:
  virtual ~SystemTableModels() = default;
  // `TableModel::next_system_table_number`: the smallest number above 512 that no `_tables`
  // record of `ns` uses (its reads recorded).
  virtual runtime::Future<value::TableNumber> next_system_table_number(
      Transaction& tx, value::TableNamespace ns) = 0;
  // `SystemMetadataModel::insert` into `_tables` of the global namespace.
  virtual runtime::Future<value::ResolvedDocumentId> insert_table_metadata(
      Transaction& tx, value::QuorvaObject table_metadata) = 0;
  // `IndexModel::add_system_index` in `ns`.
  virtual runtime::Future<void> add_system_index(
      Transaction& tx, value::TableNamespace ns,
      common::bootstrap_model::IndexMetadata<value::TableName> index) = 0;
};

// Creates system table `name` in `ns` (Active) with its `by_id` and `by_creation_time` indexes.
// True when created, false when a table of that name already exists (nothing written, the
// requested number not looked at). Errors: "Condition failed: `self.identity().is_system()`" for
// any caller but the system (checked first), "{} is not a valid system table name!", and for a
// requested number (or the next free one that replaces a number already held) "{} picked for
// system table {} is reserved for user tables" / "... for legacy tables". Without a requested
// number, the models' next free number is taken unchecked. Nothing written before a failure is
// undone here.
runtime::Future<bool> create_system_table(Transaction& tx, SystemTableModels& models,
                                          value::TableNamespace ns, value::TableName name,
                                          std::optional<value::TableNumber> requested_number);

}  // namespace quorva::database
