#pragma once
// Table namespaces and the table mapping.
//
// Tables live in namespaces: the application's own (`Global`) and one per component instance
// (`ByComponent`). Within a namespace a table has a name and a number; its documents live in a
// tablet. A `TableMapping` records, at one moment of the database, which tablet every name and
// every number of every namespace stands for, and the namespace, number and name of every known
// tablet, including tablets no name or number points to any more.
//
// A tablet is active when its namespace's number index maps its number to that very tablet; only
// the number index decides. `insert_tablet` alone leaves a tablet inactive, and a tablet whose
// number was given to another tablet becomes inactive (a name entry still pointing at it keeps
// resolving to it).
//
// Every snapshot and transaction holds a mapping and copies are taken freely, so its maps are
// persistent: a copy (or a namespace view) costs three reference-count increments, and an update
// copies only the shared nodes on its path. A copy never sees later updates of another copy. A
// mapping is a value: copies may be read, updated and dropped on different threads at once.
#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "common/components/component_id.h"
#include "errors/error_metadata.h"
#include "value/table_name.h"

namespace quorva::value {

using common::components::ComponentId;

class TableNamespace {
 public:
  static TableNamespace global() noexcept { return TableNamespace(); }
  static TableNamespace by_component(ComponentId id) noexcept { return TableNamespace(id); }

  bool is_global() const noexcept { return !component_.has_value(); }
  // The component instance, for `ByComponent`.
  const std::optional<ComponentId>& component_id() const noexcept { return component_; }

  // "Global" or "ByComponent(<component id's developer form>)".
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const TableNamespace& ns) {
    return os << ns.debug_string();
  }

  // Global first, then by component id.
  friend auto operator<=>(const TableNamespace&, const TableNamespace&) = default;

 private:
  TableNamespace() = default;
  explicit TableNamespace(ComponentId id) : component_(id) {}
  std::optional<ComponentId> component_;
};

// What the mapping knows of one tablet.
struct TabletMetadata {
  TableNamespace table_namespace;
  TableNumber number;
  TableName name;
  friend bool operator==(const TabletMetadata&, const TabletMetadata&) = default;
};

// One tablet as the iterators yield it.
struct TabletEntry {
  TabletId tablet_id;
  TableNamespace table_namespace;
  TableNumber number;
  TableName name;
  friend bool operator==(const TabletEntry&, const TabletEntry&) = default;
};

// The result of resolving a name.
struct TabletIdAndTableNumber {
  TabletId tablet_id;
  TableNumber table_number;
  friend bool operator==(const TabletIdAndTableNumber&, const TabletIdAndTableNumber&) = default;
};

using TabletMap = persistent::PersistentMap<TabletId, TabletMetadata>;
using TableNameIndex = persistent::PersistentMap<TableName, TabletId>;
using TableNumberIndex = persistent::PersistentMap<TableNumber, TabletId>;

// The error metadata of a missing table: BadRequest, "TableDoesNotExist",
// "Table '<name>' not found". Only builds it; callers raise it.
errors::ErrorMetadata table_does_not_exist(const TableName& name);

class NamespacedTableMapping;

class TableMapping {
 public:
  TableMapping() = default;

  // Records the tablet under its name and number in `ns`, replacing whatever tablet held that
  // name or number there before (which stays known, inactive if it lost its number). Index
  // entries that point to `tablet` under an older name or number are left in place.
  void insert(TabletId tablet, TableNamespace ns, TableNumber number, TableName name);
  // Records only the tablet's own metadata; no name or number lookup reaches it.
  void insert_tablet(TabletId tablet, TableNamespace ns, TableNumber number, TableName name);
  // Forgets the tablet and the index entries that point to it (entries of its own name and
  // number that point elsewhere stay; emptied namespaces stay listed). The tablet must be known:
  // otherwise throws "<tablet id text> does not exist" and changes nothing.
  void remove(const TabletId& tablet);

  // The view of one namespace (constant cost; shares all maps).
  NamespacedTableMapping namespace_view(const TableNamespace& ns) const;

  // Each throws "cannot find table <tablet id developer form>" for an unknown tablet.
  TableNamespace tablet_namespace(const TabletId& tablet) const;
  TableName tablet_name(const TabletId& tablet) const;
  TableNumber tablet_number(const TabletId& tablet) const;
  const TabletMetadata& get_table_metadata(const TabletId& tablet) const;

  // Whether the tablet is known at all, active or not.
  bool id_exists(const TabletId& tablet) const { return tablet_map_.contains(tablet); }
  // False for an unknown tablet.
  bool is_active(const TabletId& tablet) const;
  // Whether the tablet's name starts with "_"; false for an unknown tablet.
  bool is_system_tablet(const TabletId& tablet) const;

  // Every known tablet in tablet id order.
  std::vector<TabletEntry> iter() const;
  // The active tablets whose names do not start with "_", in tablet id order.
  std::vector<TabletEntry> iter_active_user_tables() const;
  // Every namespace that has (or had) a name index, in namespace order.
  std::vector<TableNamespace> iter_active_namespaces() const;
  // The namespace of every known tablet with this name, active or not, in tablet id order, one
  // element per tablet.
  std::vector<TableNamespace> namespaces_for_name(const TableName& name) const;

  const TabletMap& tablet_map() const noexcept { return tablet_map_; }
  size_t num_tablets() const noexcept { return tablet_map_.size(); }

 private:
  TabletMap tablet_map_;
  persistent::PersistentMap<TableNamespace, TableNameIndex> tablet_ids_by_name_;
  persistent::PersistentMap<TableNamespace, TableNumberIndex> tablet_ids_by_number_;
};

// One namespace of a mapping: resolves names and numbers. Holds shared copies of the maps, so it
// stays valid (and unchanged) whatever later happens to the mapping it came from.
class NamespacedTableMapping {
 public:
  // The tablet and number of a name, or "cannot find table <quoted name>".
  TabletIdAndTableNumber id(const TableName& name) const;
  std::optional<TabletId> id_if_exists(const TableName& name) const;
  // Only when the name is mapped and its tablet is known.
  std::optional<TabletIdAndTableNumber> id_and_number_if_exists(const TableName& name) const;
  bool name_exists(const TableName& name) const { return tablet_ids_by_name_.contains(name); }
  std::optional<TableName> name_by_number_if_exists(TableNumber number) const;

  // Tablets of any namespace: the name, or "cannot find table <tablet id developer form>".
  TableName tablet_name(const TabletId& tablet) const;
  bool tablet_matches_name(const TabletId& tablet, const TableName& name) const;
  // Whether this namespace's number index maps the tablet's number to it; false if unknown.
  bool is_active(const TabletId& tablet) const;
  bool is_system_tablet(const TabletId& tablet) const;

  // The known tablets of this namespace, active or not, in tablet id order.
  std::vector<TabletEntry> iter() const;
  // Those of them that are active and whose names do not start with "_".
  std::vector<TabletEntry> iter_active_user_tables() const;

  // Number -> name of the active tablets of this namespace in ascending number order, without
  // the names starting with "_" unless `include_system_tables`. Its JSON form is
  // `table_number_map_to_json`.
  std::map<TableNumber, TableName> to_value(bool include_system_tables) const;

  // Reusable functions over this view (each keeps its own shared copy of the maps it reads).
  // `id`, as a function.
  std::function<TabletIdAndTableNumber(const TableName&)> name_to_id() const;
  // The name of the tablet the number index gives, or "cannot find table TableNumber(<n>)".
  std::function<TableName(TableNumber)> number_to_name() const;
  // Whether the number index holds the number (names and tablets are not consulted).
  std::function<bool(TableNumber)> table_number_exists() const;

  const TableNamespace& table_namespace() const noexcept { return namespace_; }

 private:
  friend class TableMapping;
  NamespacedTableMapping(TabletMap tablet_map, TableNameIndex by_name, TableNumberIndex by_number,
                         TableNamespace ns)
      : tablet_map_(std::move(tablet_map)),
        tablet_ids_by_name_(std::move(by_name)),
        tablet_ids_by_number_(std::move(by_number)),
        namespace_(ns) {}

  TabletMap tablet_map_;
  TableNameIndex tablet_ids_by_name_;
  TableNumberIndex tablet_ids_by_number_;
  TableNamespace namespace_;
};

}  // namespace quorva::value
