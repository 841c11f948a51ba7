#pragma once
// The model of `_tables`: table numbers and table creation inside a transaction.
//
// A table's tablet id is the internal id of its `_tables` document. Creating a table writes that
// row and the records of its `by_id` and `by_creation_time` indexes (both enabled database
// indexes). At most 10000 active user tables exist across all namespaces (BadRequest
// "TooManyTables").
//
// Numbers. A system table takes the smallest number above 512 that no `_tables` row of its
// namespace uses (system tables are recreated under fixed numbers, so gaps are filled). A table
// created without a requested number takes one above the namespace's high-water mark: the
// highest number above 10000 that any `_tables` row of the namespace carries, in any state.
// A number is therefore never handed out twice, even after its table was deleted: public ids and
// cursors of a dropped table can never resolve into a new one. The mark lives in the `_tables`
// rows themselves (persisted with every commit, so it survives restarts); a deleted table keeps
// its row, state Deleting, for exactly this reason. Past 4294967295: "Table number overflow".
//
// Deletion (table_deletion.cc) drops every index record of the table and marks its row Deleting;
// its documents and finally its row are removed by background work elsewhere.
#include <cstdint>
#include <optional>
#include <string>

#include "common/bootstrap_model/table_metadata.h"
#include "common/components/component_path.h"
#include "common/document/parsed_document.h"
#include "common/runtime/runtime.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "errors/error_metadata.h"
#include "value/table_mapping.h"
#include "value/table_name.h"

namespace quorva::database {
class Transaction;
}

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TableState;

inline constexpr uint64_t kMaxUserTables = 10000;

class TableModel {
 public:
  explicit TableModel(Transaction& tx) : tx_(tx) {}

  // The smallest number above 512 that no `_tables` row of `ns` uses (reads all of `_tables`).
  runtime::Future<value::TableNumber> next_system_table_number(value::TableNamespace ns);
  // With `system`: as above. Otherwise one above the namespace's high-water mark (10001 in a
  // namespace that never had a table). Reads all of `_tables`.
  runtime::Future<value::TableNumber> next_table_number(value::TableNamespace ns, bool system);

  // Makes sure user table `name` exists in `ns` (creating it Active); system names are left to
  // the creation of system tables and write nothing.
  runtime::Future<void> insert_table_metadata(value::TableNamespace ns, value::TableName name);
  // Creates a table in `state`, or, for Active, returns the existing active table of that name
  // ("Condition failed: `table_number.is_none() || table_number == Some(table_id.table_number)`"
  // when a requested number differs from it). A requested number held by another table fails
  // with BadRequest "InvalidId" "conflict trying to create {} with number {}" unless Hidden.
  runtime::Future<value::TabletIdAndTableNumber> _insert_table_metadata(
      value::TableNamespace ns, value::TableName name, std::optional<value::TableNumber> number,
      TableState state);

  // Active tables with non-system names, across all namespaces.
  uint64_t count_user_tables();
  bool table_exists(const value::TableNamespace& ns, const value::TableName& name);

  // The `_tables` row of `tablet` ("Couldn't find table metadata for {}" without one; a row that
  // does not parse fails under "Failed to parse document id: {}").
  runtime::Future<common::document::ParsedDocument<TableMetadata>> get_table_metadata(
      value::TabletId tablet);

  // Documents of the table as this transaction sees them: 0 for a missing table; none while the
  // table counts are not yet known. Records a read of the table's whole `by_id` index.
  runtime::Future<std::optional<uint64_t>> count(value::TableNamespace ns, value::TableName name);
  runtime::Future<std::optional<uint64_t>> count_tablet(value::TabletId tablet);
  // `count`, with unknown counts as FeatureTemporarilyUnavailable "TableSummariesUnavailable".
  runtime::Future<uint64_t> must_count(value::TableNamespace ns, value::TableName name);

  // Whether an imported table may become active under `number` in `ns`: any table holding the
  // number refuses it with `table_conflict_error`.
  void check_can_activate(const value::TableNamespace& ns, const value::TableName& name,
                          value::TableNumber number);
  // BadRequest "TableConflict", worded after the kind of the table holding the ids.
  static errors::ErrorMetadata table_conflict_error(
      const common::virtual_system_mapping::VirtualSystemMapping& mapping,
      const common::components::ComponentPath& path, const value::TableName& new_name,
      const value::TableName& existing_name);

  // ---- deletion (table_deletion.cc) ----

  // Deletes the active table `name` of `ns` once the namespace's schemas allow it: the Active
  // schema naming it refuses (BadRequest "SchemaEnforcementError"); a Pending or Validated one
  // naming it is marked Failed and the deletion goes on. A missing table is no error.
  runtime::Future<void> delete_active_table(value::TableNamespace ns, value::TableName name);
  // Deletes every index record of `tablet` and marks its row Deleting (name, number and
  // namespace kept). No schema, state or kind is checked.
  runtime::Future<void> delete_table_by_id_bypassing_schema_enforcement(value::TabletId tablet);
  // Removes the `_tables` row of a tablet in the Deleting state (its documents are gone): nothing
  // when the mapping no longer knows the tablet; "Cannot delete a tablet that is not in deleting
  // state" for any other state.
  runtime::Future<void> hard_delete_tablet_document(value::TabletId tablet);

 private:
  Transaction& tx_;
};

}  // namespace quorva::database::bootstrap_model
