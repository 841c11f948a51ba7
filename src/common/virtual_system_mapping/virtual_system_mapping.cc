#include "common/virtual_system_mapping/virtual_system_mapping.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::common::virtual_system_mapping {

const value::TableName& AssociatedVirtualTable::virtual_table() const noexcept {
  return std::visit([](const auto& a) -> const value::TableName& { return a.virtual_table; }, kind);
}

void VirtualSystemMapping::add_table(const value::TableName& system_table,
                                     AssociatedVirtualTable association) {
  if (const auto* primary = association.as_primary()) {
    virtual_tables_.insert_or_assign(primary->virtual_table, system_table);
  }
  system_tables_.insert_or_assign(system_table, std::move(association));
}

bool VirtualSystemMapping::is_virtual_table(const value::TableName& name) const {
  return virtual_tables_.contains(name);
}

bool VirtualSystemMapping::has_virtual_table(const value::TableName& name) const {
  return virtual_tables_.contains(name) || system_tables_.contains(name);
}

const value::TableName& VirtualSystemMapping::virtual_to_system_table(
    const value::TableName& virtual_table) const {
  if (const value::TableName* system = virtual_tables_.find(virtual_table)) return *system;
  throw errors::Error(
      fmt::format("Could not find system table for virtual table {}", virtual_table.display()));
}

const types::IndexName& VirtualSystemMapping::virtual_to_system_index(
    const types::IndexName& virtual_index) const {
  if (const value::TableName* system = virtual_tables_.find(virtual_index.table())) {
    if (const AssociatedVirtualTable* entry = system_tables_.find(*system)) {
      if (const auto* primary = entry->as_primary()) {
        if (const types::IndexName* index = primary->indexes.find(virtual_index)) return *index;
      }
    }
  }
  throw errors::Error(
      fmt::format("Could not find system index for virtual index {}", virtual_index.to_string()));
}

std::shared_ptr<const VirtualSystemDocMapper> VirtualSystemMapping::system_to_virtual_doc_mapper(
    const value::TableName& system_table) const {
  const AssociatedVirtualTable* entry = system_tables_.find(system_table);
  if (entry == nullptr || entry->as_primary() == nullptr) return nullptr;
  return entry->as_primary()->doc_mapper;
}

const value::TableName* VirtualSystemMapping::associated_virtual_table_name(
    const value::TableName& system_table) const {
  const AssociatedVirtualTable* entry = system_tables_.find(system_table);
  return entry != nullptr ? &entry->virtual_table() : nullptr;
}

const value::TableName* VirtualSystemMapping::primary_system_to_virtual_table(
    const value::TableName& system_table) const {
  const AssociatedVirtualTable* entry = system_tables_.find(system_table);
  if (entry == nullptr || entry->as_primary() == nullptr) return nullptr;
  return &entry->as_primary()->virtual_table;
}

value::ResolvedDocumentId VirtualSystemMapping::virtual_id_v6_to_system_resolved_doc_id(
    const value::TableNamespace& ns, const value::DeveloperDocumentId& virtual_id,
    const value::TableMapping& table_mapping) const {
  value::NamespacedTableMapping view = table_mapping.namespace_view(ns);
  // The tablet the namespace's number index gives for the id's table number: the one tablet of
  // that number that is active there.
  for (const value::TabletEntry& entry : view.iter()) {
    if (entry.number == virtual_id.table() && view.is_active(entry.tablet_id)) {
      return value::ResolvedDocumentId{entry.tablet_id, virtual_id};
    }
  }
  std::string inner = fmt::format("cannot find table with id {}", virtual_id.table().display());
  throw errors::Error(inner).context(fmt::format("{} in {}", inner, ns.debug_string()));
}

std::function<value::TableName(value::TableNumber)> all_tables_number_to_name(
    const value::NamespacedTableMapping& table_mapping, const VirtualSystemMapping& mapping) {
  std::function<value::TableName(value::TableNumber)> number_to_name =
      table_mapping.number_to_name();
  return [number_to_name = std::move(number_to_name), mapping](value::TableNumber number) {
    value::TableName name = number_to_name(number);
    if (const value::TableName* virtual_name = mapping.primary_system_to_virtual_table(name)) {
      return *virtual_name;
    }
    return name;
  };
}

}  // namespace quorva::common::virtual_system_mapping
