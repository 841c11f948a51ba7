#pragma once
// Virtual tables: tables whose names start with "_" that functions may read although they may not
// read system tables. Every read of a virtual table is served from the system table behind it,
// each system document converted into the virtual document on the way out.
//
// `VirtualSystemMapping` is the registry of these pairs: per system table its association
// (`Primary`: it backs a virtual table, with the virtual -> system index names and the document
// converter; `Secondary`: it holds data a virtual table draws on without backing it), and per
// virtual table the system table behind it. It is filled once per process by the system table
// registry and never changed afterwards; copies share both maps, so every transaction may hold
// one. Lookups return views into the mapping (null / empty when absent); failures are plain
// errors.
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/persistent/persistent_map.h"
#include "common/document/resolved_document.h"
#include "common/runtime/runtime.h"
#include "common/types/index_name.h"
#include "common/version/client_version.h"
#include "value/document_id.h"
#include "value/table_mapping.h"
#include "value/table_name.h"
#include "value/value.h"

namespace quorva::common::virtual_system_mapping {

class VirtualSystemMapping;

// Reads one document inside the caller's transaction (the transaction implements it), so that a
// converter can read related system documents. Absent when the document does not exist.
class GetDocument {
 public:
  virtual ~GetDocument() = default;
  virtual runtime::Future<std::optional<document::ResolvedDocument>> get_document(
      value::ResolvedDocumentId id) = 0;
};

// Turns a system document into the object the virtual table shows. Shared by many transactions at
// once: implementations keep no per-call state. The references must outlive the call.
class VirtualSystemDocMapper {
 public:
  virtual ~VirtualSystemDocMapper() = default;
  virtual runtime::Future<value::QuorvaObject> system_to_virtual_doc(
      GetDocument& tx, const VirtualSystemMapping& mapping, document::ResolvedDocument doc,
      const value::TableMapping& table_mapping, version::ClientVersion version) const = 0;
};

using VirtualIndexMap = persistent::PersistentMap<types::IndexName, types::IndexName>;

struct AssociatedVirtualTable {
  // The system table backs `virtual_table`.
  struct Primary {
    VirtualIndexMap indexes;  // virtual index name -> system index name
    value::TableName virtual_table;
    std::shared_ptr<const VirtualSystemDocMapper> doc_mapper;
  };
  // The system table belongs to `virtual_table` without backing it.
  struct Secondary {
    value::TableName virtual_table;
  };

  std::variant<Primary, Secondary> kind;

  static AssociatedVirtualTable primary(VirtualIndexMap indexes, value::TableName virtual_table,
                                        std::shared_ptr<const VirtualSystemDocMapper> doc_mapper) {
    return {Primary{std::move(indexes), std::move(virtual_table), std::move(doc_mapper)}};
  }
  static AssociatedVirtualTable secondary(value::TableName virtual_table) {
    return {Secondary{std::move(virtual_table)}};
  }
  const Primary* as_primary() const noexcept { return std::get_if<Primary>(&kind); }
  // The virtual table of either association.
  const value::TableName& virtual_table() const noexcept;
};

class VirtualSystemMapping {
 public:
  VirtualSystemMapping() = default;  // empty

  // Registers a system table (used only while building): a `Primary` association also maps its
  // virtual table to this system table. A later registration replaces an earlier one of the same
  // system table or virtual table.
  void add_table(const value::TableName& system_table, AssociatedVirtualTable association);

  bool is_virtual_table(const value::TableName& name) const;
  // A registered virtual table, or a registered system table of either association.
  bool has_virtual_table(const value::TableName& name) const;
  // "Could not find system table for virtual table {}".
  const value::TableName& virtual_to_system_table(const value::TableName& virtual_table) const;
  // "Could not find system index for virtual index {}" when the table is not virtual, its system
  // table is not `Primary`, or the index is not mapped.
  const types::IndexName& virtual_to_system_index(const types::IndexName& virtual_index) const;
  // The `Primary` entry's converter, or null.
  std::shared_ptr<const VirtualSystemDocMapper> system_to_virtual_doc_mapper(
      const value::TableName& system_table) const;
  // The virtual table of either association, or null.
  const value::TableName* associated_virtual_table_name(const value::TableName& system_table) const;
  // The `Primary` entry's virtual table, or null.
  const value::TableName* primary_system_to_virtual_table(
      const value::TableName& system_table) const;

  // A virtual document carries the id of the system document behind it: that id bound to the
  // tablet of its table number in `ns`. Fails with "cannot find table with id {} in {}" over
  // "cannot find table with id {}" when the namespace has no table of that number.
  value::ResolvedDocumentId virtual_id_v6_to_system_resolved_doc_id(
      const value::TableNamespace& ns, const value::DeveloperDocumentId& virtual_id,
      const value::TableMapping& table_mapping) const;

  const persistent::PersistentMap<value::TableName, AssociatedVirtualTable>& system_tables()
      const noexcept {
    return system_tables_;
  }
  const persistent::PersistentMap<value::TableName, value::TableName>& virtual_tables()
      const noexcept {
    return virtual_tables_;
  }

 private:
  persistent::PersistentMap<value::TableName, AssociatedVirtualTable> system_tables_;
  persistent::PersistentMap<value::TableName, value::TableName> virtual_tables_;
};

// The name a developer sees for a table number of `table_mapping`'s namespace: the virtual table
// of a `Primary` system table, otherwise the table's own name. The function owns shared copies of
// both arguments; it fails with "cannot find table TableNumber(<n>)" for an unknown number.
std::function<value::TableName(value::TableNumber)> all_tables_number_to_name(
    const value::NamespacedTableMapping& table_mapping, const VirtualSystemMapping& mapping);

}  // namespace quorva::common::virtual_system_mapping
