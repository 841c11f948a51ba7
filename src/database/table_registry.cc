#include "database/table_registry.h"

#include <fmt/format.h>

#include "base/error/error.h"
#include "common/tracing/span.h"
#include "metrics/lazy.h"
#include "metrics/reporting.h"
#include "metrics/timer.h"

namespace quorva::database {

namespace {

using common::bootstrap_model::TableMetadata;

inline constinit quorva::metrics::Lazy<quorva::metrics::Histogram>
    DB_SNAPSHOT_BOOTSTRAP_TABLE_REGISTRY_SECONDS{[] {
      return quorva::metrics::register_histogram("db_snapshot_bootstrap_table_registry_seconds",
                                                 "Time to bootstrap table registry");
    }};

TableUpdate make_update(const TableMetadata& record, const value::TabletId& tablet,
                        TableUpdate::Kind kind) {
  return TableUpdate{record.table_namespace, record.name, tablet, record.number, kind};
}

}  // namespace

TableRegistry TableRegistry::bootstrap(value::TableMapping table_mapping,
                                       TabletStates tablet_states) {
  auto span = common::tracing::Span::enter_with_local_parent(
      "database::table_registry::TableRegistry::bootstrap");
  quorva::metrics::Timer timer(*DB_SNAPSHOT_BOOTSTRAP_TABLE_REGISTRY_SECONDS);
  return TableRegistry(std::move(table_mapping), std::move(tablet_states));
}

TableRegistry::Update TableRegistry::begin_update(const TableRegistryChecks& checks,
                                                  const value::ResolvedDocumentId& id,
                                                  const value::QuorvaObject* old_value,
                                                  const value::QuorvaObject* new_value) {
  const value::TabletId& written = id.tablet_id;
  const auto global = table_mapping_.namespace_view(value::TableNamespace::global());
  if (!global.tablet_matches_name(written, value::TableName::from_str("_tables"))) {
    return Update(this, std::nullopt);
  }
  // A table's tablet id is the internal id of its `_tables` document.
  const value::TabletId tablet{id.developer_id.internal_id().bytes()};

  if (old_value == nullptr && new_value == nullptr) throw errors::Error("cannot delete tombstone");
  if (old_value == nullptr) {
    TableMetadata record = TableMetadata::try_from_object(*new_value);
    if (record.state == TableState::Active) {
      const auto view = table_mapping_.namespace_view(record.table_namespace);
      if (view.name_exists(record.name)) {
        throw errors::Error(
            fmt::format("Tried to create duplicate table {}", new_value->debug_string()));
      }
      if (auto existing = view.name_by_number_if_exists(record.number);
          existing && *existing != record.name) {
        throw errors::Error(fmt::format(
            "Cannot add a table {} with table number {} since it already exists in the table "
            "mapping as {}",
            record.name.display(), record.number.value(), existing->display()));
      }
    }
    return Update(this, make_update(record, tablet, TableUpdate::Create{record.state}));
  }
  if (new_value == nullptr) {
    TableMetadata record = TableMetadata::try_from_object(*old_value);
    return Update(this, make_update(record, tablet, TableUpdate::Remove{}));
  }
  TableMetadata next = TableMetadata::try_from_object(*new_value);
  TableMetadata prev = TableMetadata::try_from_object(*old_value);
  if (prev.name != next.name) {
    throw errors::Error(fmt::format("Table renames currently unsupported: {} => {}",
                                    prev.debug_string(), next.debug_string()));
  }
  if (prev.number != next.number) {
    throw errors::Error(fmt::format("Cannot change the table number in a table edit: {} => {}",
                                    prev.debug_string(), next.debug_string()));
  }
  if (prev.state == TableState::Active && next.state == TableState::Deleting) {
    if (prev.table_namespace == value::TableNamespace::global() &&
        checks.is_bootstrap_system_table(prev.name)) {
      throw errors::Error("cannot delete bootstrap system table");
    }
    if (!checks.has_no_indexes(tablet)) {
      throw errors::Error("Condition failed: `index_registry.has_no_indexes(tablet_id)`");
    }
    return Update(this, make_update(prev, tablet, TableUpdate::StartDeletion{}));
  }
  // A hidden table that is given up (a failed import, for one) is deleted like an active one: its
  // tablet leaves the mapping, or the mapping would keep a table that no longer exists.
  if (prev.state == TableState::Hidden && next.state == TableState::Deleting) {
    return Update(this, make_update(prev, tablet, TableUpdate::StartDeletion{}));
  }
  if (prev.state == TableState::Hidden && next.state == TableState::Active) {
    return Update(this, make_update(prev, tablet, TableUpdate::Activate{}));
  }
  return Update(this, std::nullopt);
}

void TableRegistry::apply(const TableUpdate& u) {
  if (const auto* create = std::get_if<TableUpdate::Create>(&u.kind)) {
    if (create->state == TableState::Active) {
      table_mapping_.insert(u.tablet_id, u.table_namespace, u.table_number, u.table_name);
    } else {
      table_mapping_.insert_tablet(u.tablet_id, u.table_namespace, u.table_number, u.table_name);
    }
    tablet_states_.insert_or_assign(u.tablet_id, create->state);
  } else if (std::holds_alternative<TableUpdate::Activate>(u.kind)) {
    table_mapping_.insert(u.tablet_id, u.table_namespace, u.table_number, u.table_name);
    tablet_states_.insert_or_assign(u.tablet_id, TableState::Active);
  } else if (std::holds_alternative<TableUpdate::StartDeletion>(u.kind)) {
    table_mapping_.remove(u.tablet_id);
    tablet_states_.insert_or_assign(u.tablet_id, TableState::Deleting);
  } else {
    // A `_tables` document deleted without a deletion started first must not leave its tablet
    // behind in the mapping either.
    if (table_mapping_.id_exists(u.tablet_id)) table_mapping_.remove(u.tablet_id);
    tablet_states_.erase(u.tablet_id);
  }
}

std::vector<std::pair<value::TableNamespace, value::TableName>> TableRegistry::user_table_names()
    const {
  std::vector<std::pair<value::TableNamespace, value::TableName>> out;
  for (auto& entry : table_mapping_.iter_active_user_tables()) {
    out.emplace_back(entry.table_namespace, entry.name);
  }
  return out;
}

std::vector<value::TabletEntry> TableRegistry::iter_active_user_tables() const {
  return table_mapping_.iter_active_user_tables();
}

std::vector<value::TabletEntry> TableRegistry::iter_active_system_tables() const {
  std::vector<value::TabletEntry> out;
  for (auto& entry : table_mapping_.iter()) {
    if (!entry.name.is_system()) continue;
    const TableState* state = tablet_states_.find(entry.tablet_id);
    if (state != nullptr && *state == TableState::Active) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorva::database
