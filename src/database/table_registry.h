#pragma once
// Which tables exist, under which name and number and in which state, as one transaction (or one
// snapshot) sees them. Only writes to `_tables` change it, in two steps: `begin_update` checks a
// write and prepares the change without touching anything; `Update::apply` applies it and cannot
// fail. Both fields are persistent maps: copying a registry copies two roots.
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/bootstrap_model/table_metadata.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "value/value.h"
#include "database/prepared_update.h"

namespace quorva::database {

using common::bootstrap_model::TableState;

// What the table registry asks of the rest of the system while it checks a write.
class TableRegistryChecks {
 public:
  virtual ~TableRegistryChecks() = default;
  // The index registry holds no index of the tablet.
  virtual bool has_no_indexes(const value::TabletId& tablet) const = 0;
  // The name is one of the bootstrap system tables (of the global namespace).
  virtual bool is_bootstrap_system_table(const value::TableName& name) const = 0;
};

struct TableUpdate {
  struct Create {
    TableState state;
    friend bool operator==(const Create&, const Create&) = default;
  };
  struct Activate {
    friend bool operator==(const Activate&, const Activate&) = default;
  };
  struct StartDeletion {
    friend bool operator==(const StartDeletion&, const StartDeletion&) = default;
  };
  struct Remove {
    friend bool operator==(const Remove&, const Remove&) = default;
  };
  using Kind = std::variant<Create, Activate, StartDeletion, Remove>;

  value::TableNamespace table_namespace;
  value::TableName table_name;
  value::TabletId tablet_id;
  value::TableNumber table_number;
  Kind kind;

  friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};

class TableRegistry {
 public:
  using TabletStates = persistent::PersistentMap<value::TabletId, TableState>;

  // The maps as loaded from the `_tables` documents.
  static TableRegistry bootstrap(value::TableMapping table_mapping, TabletStates tablet_states);

  using Update = PreparedUpdate<TableRegistry, TableUpdate>;

  // Checks a write of document `id` (old and new object values; absent for insert / delete)
  // and prepares its change. Writes to any table not named `_tables` prepare none. Errors are
  // plain; nothing changes on an error.
  Update begin_update(const TableRegistryChecks& checks, const value::ResolvedDocumentId& id,
                      const value::QuorvaObject* old_value, const value::QuorvaObject* new_value);
  // `begin_update` then `apply`.
  std::optional<TableUpdate> update(const TableRegistryChecks& checks,
                                    const value::ResolvedDocumentId& id,
                                    const value::QuorvaObject* old_value,
                                    const value::QuorvaObject* new_value) {
    return begin_update(checks, id, old_value, new_value).apply();
  }

  const value::TableMapping& table_mapping() const noexcept { return table_mapping_; }
  const TabletStates& tablet_states() const noexcept { return tablet_states_; }

  // (namespace, name) of every active user table of every namespace, in tablet order.
  std::vector<std::pair<value::TableNamespace, value::TableName>> user_table_names() const;
  std::vector<value::TabletEntry> iter_active_user_tables() const;
  // Every system tablet of the mapping whose state is `Active` (tablets without a state skipped).
  std::vector<value::TabletEntry> iter_active_system_tables() const;

 private:
  TableRegistry(value::TableMapping table_mapping, TabletStates tablet_states)
      : tablet_states_(std::move(tablet_states)), table_mapping_(std::move(table_mapping)) {}
  friend class PreparedUpdate<TableRegistry, TableUpdate>;
  void apply(const TableUpdate& update);

  TabletStates tablet_states_;
  value::TableMapping table_mapping_;
};

}  // namespace quorva::database
