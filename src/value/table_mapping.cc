#include "value/table_mapping.h"

#include "base/error/error.h"
#include "value/id_v6.h"

namespace quorva::value {

namespace {

[[noreturn]] void cannot_find(const std::string& what) {
  throw errors::Error("cannot find table " + what);
}

const TabletMetadata& metadata_or_throw(const TabletMap& map, const TabletId& tablet) {
  const TabletMetadata* meta = map.find(tablet);
  if (meta == nullptr) cannot_find(tablet.debug_string());
  return *meta;
}

TabletEntry entry_of(const TabletId& tablet, const TabletMetadata& meta) {
  return TabletEntry{tablet, meta.table_namespace, meta.number, meta.name};
}

// Whether `numbers` maps the tablet's number to the tablet itself.
bool number_points_to(const TableNumberIndex* numbers, const TabletId& tablet,
                      const TabletMetadata& meta) {
  if (numbers == nullptr) return false;
  const TabletId* holder = numbers->find(meta.number);
  return holder != nullptr && *holder == tablet;
}

}  // namespace

std::string TableNamespace::debug_string() const {
  if (is_global()) return "Global";
  return "ByComponent(" + component_id_debug(*component_) + ")";
}

errors::ErrorMetadata table_does_not_exist(const TableName& name) {
  return errors::ErrorMetadata::bad_request("TableDoesNotExist",
                                            "Table '" + name.display() + "' not found");
}

// ---- TableMapping ----

void TableMapping::insert(TabletId tablet, TableNamespace ns, TableNumber number, TableName name) {
  insert_tablet(tablet, ns, number, name);
  if (!tablet_ids_by_name_.contains(ns)) tablet_ids_by_name_.insert(ns, TableNameIndex());
  tablet_ids_by_name_.find_mut(ns)->insert_or_assign(std::move(name), tablet);
  if (!tablet_ids_by_number_.contains(ns)) tablet_ids_by_number_.insert(ns, TableNumberIndex());
  tablet_ids_by_number_.find_mut(ns)->insert_or_assign(number, tablet);
}

void TableMapping::insert_tablet(TabletId tablet, TableNamespace ns, TableNumber number,
                                 TableName name) {
  tablet_map_.insert_or_assign(tablet, TabletMetadata{ns, number, std::move(name)});
}

void TableMapping::remove(const TabletId& tablet) {
  const TabletMetadata* found = tablet_map_.find(tablet);
  if (found == nullptr) throw errors::Error(tablet.to_string() + " does not exist");
  TabletMetadata meta = *found;
  tablet_map_.erase(tablet);
  // Only entries that still point to this tablet go; find_mut copies shared nodes, so it is
  // called only when there is something to change.
  if (const TableNameIndex* names = tablet_ids_by_name_.find(meta.table_namespace)) {
    const TabletId* holder = names->find(meta.name);
    if (holder != nullptr && *holder == tablet) {
      tablet_ids_by_name_.find_mut(meta.table_namespace)->erase(meta.name);
    }
  }
  if (number_points_to(tablet_ids_by_number_.find(meta.table_namespace), tablet, meta)) {
    tablet_ids_by_number_.find_mut(meta.table_namespace)->erase(meta.number);
  }
}

NamespacedTableMapping TableMapping::namespace_view(const TableNamespace& ns) const {
  const TableNameIndex* names = tablet_ids_by_name_.find(ns);
  const TableNumberIndex* numbers = tablet_ids_by_number_.find(ns);
  return NamespacedTableMapping(tablet_map_, names ? *names : TableNameIndex(),
                                numbers ? *numbers : TableNumberIndex(), ns);
}

TableNamespace TableMapping::tablet_namespace(const TabletId& tablet) const {
  return metadata_or_throw(tablet_map_, tablet).table_namespace;
}

TableName TableMapping::tablet_name(const TabletId& tablet) const {
  return metadata_or_throw(tablet_map_, tablet).name;
}

TableNumber TableMapping::tablet_number(const TabletId& tablet) const {
  return metadata_or_throw(tablet_map_, tablet).number;
}

const TabletMetadata& TableMapping::get_table_metadata(const TabletId& tablet) const {
  return metadata_or_throw(tablet_map_, tablet);
}

bool TableMapping::is_active(const TabletId& tablet) const {
  const TabletMetadata* meta = tablet_map_.find(tablet);
  if (meta == nullptr) return false;
  return number_points_to(tablet_ids_by_number_.find(meta->table_namespace), tablet, *meta);
}

bool TableMapping::is_system_tablet(const TabletId& tablet) const {
  const TabletMetadata* meta = tablet_map_.find(tablet);
  return meta != nullptr && meta->name.is_system();
}

std::vector<TabletEntry> TableMapping::iter() const {
  std::vector<TabletEntry> out;
  out.reserve(tablet_map_.size());
  for (const auto& [tablet, meta] : tablet_map_) out.push_back(entry_of(tablet, meta));
  return out;
}

std::vector<TabletEntry> TableMapping::iter_active_user_tables() const {
  std::vector<TabletEntry> out;
  for (const auto& [tablet, meta] : tablet_map_) {
    if (meta.name.is_system()) continue;
    if (!number_points_to(tablet_ids_by_number_.find(meta.table_namespace), tablet, meta)) continue;
    out.push_back(entry_of(tablet, meta));
  }
  return out;
}

std::vector<TableNamespace> TableMapping::iter_active_namespaces() const {
  std::vector<TableNamespace> out;
  out.reserve(tablet_ids_by_name_.size());
  for (const auto& entry : tablet_ids_by_name_) out.push_back(entry.first);
  return out;
}

std::vector<TableNamespace> TableMapping::namespaces_for_name(const TableName& name) const {
  std::vector<TableNamespace> out;
  for (const auto& [tablet, meta] : tablet_map_) {
    if (meta.name == name) out.push_back(meta.table_namespace);
  }
  return out;
}

// ---- NamespacedTableMapping ----

TabletIdAndTableNumber NamespacedTableMapping::id(const TableName& name) const {
  const TabletId* tablet = tablet_ids_by_name_.find(name);
  if (tablet == nullptr) cannot_find(name.debug_string());
  return TabletIdAndTableNumber{*tablet, metadata_or_throw(tablet_map_, *tablet).number};
}

std::optional<TabletId> NamespacedTableMapping::id_if_exists(const TableName& name) const {
  const TabletId* tablet = tablet_ids_by_name_.find(name);
  if (tablet == nullptr) return std::nullopt;
  return *tablet;
}

std::optional<TabletIdAndTableNumber> NamespacedTableMapping::id_and_number_if_exists(
    const TableName& name) const {
  const TabletId* tablet = tablet_ids_by_name_.find(name);
  if (tablet == nullptr) return std::nullopt;
  const TabletMetadata* meta = tablet_map_.find(*tablet);
  if (meta == nullptr) return std::nullopt;
  return TabletIdAndTableNumber{*tablet, meta->number};
}

std::optional<TableName> NamespacedTableMapping::name_by_number_if_exists(
    TableNumber number) const {
  const TabletId* tablet = tablet_ids_by_number_.find(number);
  if (tablet == nullptr) return std::nullopt;
  const TabletMetadata* meta = tablet_map_.find(*tablet);
  if (meta == nullptr) return std::nullopt;
  return meta->name;
}

TableName NamespacedTableMapping::tablet_name(const TabletId& tablet) const {
  return metadata_or_throw(tablet_map_, tablet).name;
}

bool NamespacedTableMapping::tablet_matches_name(const TabletId& tablet,
                                                 const TableName& name) const {
  const TabletMetadata* meta = tablet_map_.find(tablet);
  return meta != nullptr && meta->name == name;
}

bool NamespacedTableMapping::is_active(const TabletId& tablet) const {
  const TabletMetadata* meta = tablet_map_.find(tablet);
  return meta != nullptr && number_points_to(&tablet_ids_by_number_, tablet, *meta);
}

bool NamespacedTableMapping::is_system_tablet(const TabletId& tablet) const {
  const TabletMetadata* meta = tablet_map_.find(tablet);
  return meta != nullptr && meta->name.is_system();
}

std::vector<TabletEntry> NamespacedTableMapping::iter() const {
  std::vector<TabletEntry> out;
  for (const auto& [tablet, meta] : tablet_map_) {
    if (meta.table_namespace == namespace_) out.push_back(entry_of(tablet, meta));
  }
  return out;
}

std::vector<TabletEntry> NamespacedTableMapping::iter_active_user_tables() const {
  std::vector<TabletEntry> out;
  for (const auto& [tablet, meta] : tablet_map_) {
    if (meta.table_namespace != namespace_ || meta.name.is_system()) continue;
    if (!number_points_to(&tablet_ids_by_number_, tablet, meta)) continue;
    out.push_back(entry_of(tablet, meta));
  }
  return out;
}

std::map<TableNumber, TableName> NamespacedTableMapping::to_value(
    bool include_system_tables) const {
  // Walk the number index rather than every tablet of every namespace. An entry counts when its
  // tablet belongs here and still has that number, which is exactly when the tablet is active.
  std::map<TableNumber, TableName> out;
  for (const auto& [number, tablet] : tablet_ids_by_number_) {
    const TabletMetadata* meta = tablet_map_.find(tablet);
    if (meta == nullptr || meta->table_namespace != namespace_ || meta->number != number) continue;
    if (!include_system_tables && meta->name.is_system()) continue;
    out.emplace(number, meta->name);
  }
  return out;
}

std::function<TabletIdAndTableNumber(const TableName&)> NamespacedTableMapping::name_to_id() const {
  return [view = *this](const TableName& name) { return view.id(name); };
}

std::function<TableName(TableNumber)> NamespacedTableMapping::number_to_name() const {
  return [tablets = tablet_map_, numbers = tablet_ids_by_number_](TableNumber number) {
    const TabletId* tablet = numbers.find(number);
    const TabletMetadata* meta = tablet ? tablets.find(*tablet) : nullptr;
    if (meta == nullptr) cannot_find(number.debug_string());
    return meta->name;
  };
}

std::function<bool(TableNumber)> NamespacedTableMapping::table_number_exists() const {
  return [numbers = tablet_ids_by_number_](TableNumber number) { return numbers.contains(number); };
}

}  // namespace quorva::value
