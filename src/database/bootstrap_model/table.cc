#include "errors/error_chain.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <fmt/format.h>

#include <limits>
#include <set>

#include "common/interval/interval.h"
#include "common/types/index_validation_error.h"
#include "database/bootstrap_model/defaults.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/bootstrap_model/table.h"
#include "database/table_summary/table_summary.h"
#include "database/system_query/system_query.h"
#include "database/transaction.h"

namespace quorva::database::bootstrap_model {

using common::bootstrap_model::TableMetadata;
using common::bootstrap_model::TabletIndexMetadata;

runtime::Future<value::TableNumber> TableModel::next_system_table_number(value::TableNamespace ns) {
  co_return co_await next_table_number(std::move(ns), /*system=*/true);
}

runtime::Future<value::TableNumber> TableModel::next_table_number(value::TableNamespace ns,
                                                                  bool system) {
  std::vector<SystemRecordPtr<TablesTable>> rows =
      co_await query_system(tx_, value::TableNamespace::global(),
                            SystemIndex<TablesTable>::by_creation_time())
          .all();
  // Rows of every state count: a deleting table keeps its number while its row exists.
  std::set<value::TableNumber> used;
  for (const auto& row : rows) {
    if ((*row)->table_namespace == ns) used.insert((*row)->number);
  }
  if (system) {
    value::TableNumber candidate = value::TableNumber::try_from(kSystemTableNumberFloor).increment();
    while (used.contains(candidate)) candidate = candidate.increment();
    co_return candidate;
  }
  // Above the high-water mark, never into a gap: a gap may be the number of a dropped table whose
  // public ids are still out there.
  value::TableNumber mark = value::TableNumber::try_from(kUserTableNumberFloor);
  if (!used.empty() && *used.rbegin() > mark) mark = *used.rbegin();
  co_return mark.increment();
}

runtime::Future<void> TableModel::insert_table_metadata(value::TableNamespace ns,
                                                        value::TableName name) {
  if (name.is_system()) co_return;
  (void)co_await _insert_table_metadata(std::move(ns), std::move(name), std::nullopt,
                                        TableState::Active);
}

runtime::Future<value::TabletIdAndTableNumber> TableModel::_insert_table_metadata(
    value::TableNamespace ns, value::TableName name, std::optional<value::TableNumber> number,
    TableState state) {
  if (state == TableState::Active) {
    const value::NamespacedTableMapping mapping = tx_.table_mapping().namespace_view(ns);
    if (mapping.name_exists(name)) {
      value::TabletIdAndTableNumber existing = mapping.id(name);
      if (number && *number != existing.table_number) {
        throw errors::Error(
            "Condition failed: `table_number.is_none() || table_number == "
            "Some(table_id.table_number)`");
      }
      co_return existing;
    }
  }
  if (!name.is_system() && count_user_tables() >= kMaxUserTables) {
    throw common::types::index_validation_error::too_many_tables(kMaxUserTables);
  }
  value::TableNumber chosen = value::TableNumber::try_from(1);
  if (!number) {
    chosen = co_await next_table_number(ns, /*system=*/false);
  } else {
    if (state != TableState::Hidden) {
      const value::NamespacedTableMapping mapping = tx_.table_mapping().namespace_view(ns);
      if (mapping.name_by_number_if_exists(*number)) {
        throw errors::into_error(errors::ErrorMetadata::bad_request(
            "InvalidId", fmt::format("conflict trying to create {} with number {}",
                                     name.to_string(), number->value())));
      }
    }
    chosen = *number;
  }

  TableMetadata metadata{name, chosen, state, ns};
  SystemMetadataModel global(tx_, value::TableNamespace::global());
  value::ResolvedDocumentId row =
      co_await global.insert_metadata(TablesTable::table_name(), metadata.to_object());
  // The new table's tablet is the internal id of its `_tables` row.
  const value::TabletId tablet{row.developer_id.internal_id().bytes()};

  TabletIndexMetadata by_id{common::types::TabletIndexName::by_id(tablet),
                            enabled_database_index_config(common::types::IndexedFields())};
  (void)co_await global.insert_metadata(IndexTable::table_name(), by_id.to_object());
  TabletIndexMetadata by_creation_time{
      common::types::TabletIndexName::by_creation_time(tablet),
      enabled_database_index_config(common::types::IndexedFields::creation_time())};
  (void)co_await global.insert_metadata(IndexTable::table_name(), by_creation_time.to_object());
  co_return value::TabletIdAndTableNumber{tablet, chosen};
}

uint64_t TableModel::count_user_tables() {
  const value::TableMapping& mapping = tx_.table_mapping();
  uint64_t count = 0;
  for (const value::TabletEntry& entry : mapping.iter()) {
    if (entry.name.is_system()) continue;
    if (mapping.is_active(entry.tablet_id)) ++count;
  }
  return count;
}

runtime::Future<common::document::ParsedDocument<TableMetadata>> TableModel::get_table_metadata(
    value::TabletId tablet) {
  const BootstrapTableIds ids = tx_.bootstrap_table_ids();
  const value::ResolvedDocumentId row_id{
      ids.tables_id.tablet_id,
      value::DeveloperDocumentId(ids.tables_id.table_number, value::InternalId(tablet.bytes))};
  std::optional<common::document::ResolvedDocument> row = co_await tx_.get(row_id);
  if (!row) {
    throw errors::Error(fmt::format("Couldn't find table metadata for {}", tablet.to_string()));
  }
  co_return common::document::parse_document<TableMetadata>(std::move(*row));
}

runtime::Future<std::optional<uint64_t>> TableModel::count(value::TableNamespace ns,
                                                           value::TableName name) {
  std::optional<value::TabletId> tablet =
      tx_.table_mapping().namespace_view(ns).id_if_exists(name);
  // A table that does not exist has no documents, counts known or not.
  if (!tablet) co_return uint64_t{0};
  co_return co_await count_tablet(*tablet);
}

runtime::Future<std::optional<uint64_t>> TableModel::count_tablet(value::TabletId tablet) {
  co_return co_await tx_.count_tablet(tablet);
}

runtime::Future<uint64_t> TableModel::must_count(value::TableNamespace ns, value::TableName name) {
  std::optional<uint64_t> n = co_await count(std::move(ns), std::move(name));
  if (!n) {
    throw table_summary::table_summary_bootstrapping_error(
        "Table count unavailable while bootstrapping");
  }
  co_return *n;
}

void TableModel::check_can_activate(const value::TableNamespace& ns, const value::TableName& name,
                                    value::TableNumber number) {
  std::optional<value::TableName> holder =
      tx_.table_mapping().namespace_view(ns).name_by_number_if_exists(number);
  if (!holder) return;
  const common::components::ComponentId component =
      ns.component_id().value_or(common::components::ComponentId::root());
  std::optional<common::components::ComponentPath> path =
      tx_.component_registry().get_component_path(component, tx_.reads());
  throw errors::into_error(table_conflict_error(
      tx_.virtual_system_mapping(), path.value_or(common::components::ComponentPath::root()), name,
      *holder));
}

errors::ErrorMetadata TableModel::table_conflict_error(
    const common::virtual_system_mapping::VirtualSystemMapping& mapping,
    const common::components::ComponentPath& path, const value::TableName& new_name,
    const value::TableName& existing_name) {
  const std::string where = path.in_component_str();
  std::string message;
  if (mapping.associated_virtual_table_name(existing_name) != nullptr) {
    message = fmt::format("New table `{}`{} has IDs that conflict with existing system table",
                          new_name.to_string(), where);
  } else if (existing_name.is_system()) {
    message = fmt::format(
        "New table `{}`{} has IDs that conflict with existing internal table. Consider importing "
        "this table without `_id` fields or import into a new deployment.",
        new_name.to_string(), where);
  } else {
    message = fmt::format(
        "New table `{}`{} has IDs that conflict with existing table `{}`. To delete all existing "
        "tables, import with `npx quorva import --replace-all`.",
        new_name.to_string(), where, existing_name.to_string());
  }
  return errors::ErrorMetadata::bad_request("TableConflict", std::move(message));
}

bool TableModel::table_exists(const value::TableNamespace& ns, const value::TableName& name) {
  return tx_.table_mapping().namespace_view(ns).name_exists(name);
}

}  // namespace quorva::database::bootstrap_model
