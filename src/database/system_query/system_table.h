#pragma once
// How a system table (a table whose name starts with "_" and whose documents follow one typed
// record) is described to the rest of the database layer.
//
// - A system table definition is a stateless type `T` that models `SystemTable`: a fixed
//   `table_name()`, its own declared `indexes()` (the implicit `by_id` and `by_creation_time`
//   indexes are not listed), `virtual_table()` (none unless the table says otherwise) and its
//   record type `T::Metadata`, which the parsed-document mechanism reads.
// - `SystemIndex<T>` is one index of such a table: a descriptor and its indexed fields. The table
//   type fixes the table; no value of it is held.
// - `ErasedSystemTable` is the object form of a definition that code holds in lists, and
//   `ErasedSystemIndex` an index without its table type.
//
// Definitions and index constants are process-wide values built once on first use and then only
// read; a constant that cannot be built is a programming error and ends the process.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/document/parsed_document.h"
#include "common/document/resolved_document.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::database {

using common::types::IndexDescriptor;
using common::types::IndexedFields;
using common::types::IndexName;

// An index definition without its table type: the full index name and the indexed fields.
struct ErasedSystemIndex {
  IndexName name;
  IndexedFields fields;
};

// What a system table is to the virtual tables functions see: none, backing one (`Primary`), or
// associated with one that another table backs (`Secondary`).
using SystemVirtualTable = common::virtual_system_mapping::AssociatedVirtualTable;

namespace system_table_detail {
// The checks of `SystemIndex::create` (see there); throws the first failure.
IndexDescriptor checked_descriptor(std::string_view table, std::string_view descriptor);
IndexedFields checked_fields(std::vector<value::FieldPath> fields);
// Ends the process: a built-in definition could not be built.
[[noreturn]] void invalid_builtin(std::string_view what, const errors::Error& e);
}  // namespace system_table_detail

template <typename T>
class SystemIndex;

// The name of an index on `table` (or on a tablet), reserved descriptor or not.
template <typename Table>
common::types::GenericIndexName<Table> system_index_name(Table table,
                                                         const IndexDescriptor& descriptor) {
  if (descriptor.is_reserved()) {
    return common::types::GenericIndexName<Table>::create_reserved(std::move(table), descriptor);
  }
  return common::types::GenericIndexName<Table>::create(std::move(table), descriptor);
}

template <typename T>
concept SystemTable = requires {
  typename T::Metadata;
  { T::table_name() } -> std::convertible_to<value::TableName>;
  { T::indexes() } -> std::convertible_to<std::vector<SystemIndex<T>>>;
};

// The text form of a table type: its table name, nothing else.
template <typename T>
struct SystemTableName {
  std::string to_string() const { return T::table_name().to_string(); }
};

template <typename T>
class SystemIndex {
 public:
  // Checks, in order, the first failure thrown: the descriptor's identifier rule (with the
  // InvalidIndexName metadata on top), the descriptor itself, the reserved descriptors
  // (`by_id`, `by_creation_time`, any starting with "_": IndexNameReserved naming the table),
  // then the fields (at most 16, no `_id`, none twice). The paths are copied.
  static SystemIndex create(std::string_view descriptor, std::vector<value::FieldPath> fields) {
    IndexDescriptor d =
        system_table_detail::checked_descriptor(T::table_name().as_str(), descriptor);
    return SystemIndex(std::move(d), system_table_detail::checked_fields(std::move(fields)));
  }

  // `create` for the system's own constants: a failure ends the process.
  static SystemIndex builtin(std::string_view descriptor, std::vector<value::FieldPath> fields) {
    try {
      return create(descriptor, std::move(fields));
    } catch (const errors::Error& e) {
      system_table_detail::invalid_builtin(descriptor, e);
    }
  }

  // The implicit indexes of every table (reserved names, so built without the checks).
  static SystemIndex by_id() { return SystemIndex(IndexDescriptor::by_id(), IndexedFields()); }
  static SystemIndex by_creation_time() {
    return SystemIndex(IndexDescriptor::by_creation_time(), IndexedFields::creation_time());
  }

  const IndexDescriptor& descriptor() const noexcept { return descriptor_; }
  const IndexedFields& fields() const noexcept { return fields_; }

  // The table's name plus the descriptor.
  IndexName name() const { return system_index_name(T::table_name(), descriptor_); }
  ErasedSystemIndex erase() && { return ErasedSystemIndex{name(), std::move(fields_)}; }
  ErasedSystemIndex erase() const& { return ErasedSystemIndex{name(), fields_}; }

  friend bool operator==(const SystemIndex&, const SystemIndex&) = default;

 private:
  SystemIndex(IndexDescriptor descriptor, IndexedFields fields)
      : descriptor_(std::move(descriptor)), fields_(std::move(fields)) {}

  IndexDescriptor descriptor_;
  IndexedFields fields_;
};

// The object form of a system table definition. Instances are shared, stateless singletons.
class ErasedSystemTable {
 public:
  virtual ~ErasedSystemTable() = default;
  virtual value::TableName table_name() const = 0;
  // The declared indexes, erased, in the table's own order.
  virtual std::vector<ErasedSystemIndex> indexes() const = 0;
  virtual std::optional<SystemVirtualTable> virtual_table() const = 0;
  // Reads the document as the table's record and drops it. A failure carries "Failed to parse
  // document id: {}" (the public id) above the conversion's own error.
  virtual void validate_document(common::document::ResolvedDocument document) const = 0;
};

using ErasedSystemTablePtr = std::shared_ptr<const ErasedSystemTable>;

namespace system_table_detail {
template <typename T>
concept HasVirtualTable = requires {
  { T::virtual_table() } -> std::convertible_to<std::optional<SystemVirtualTable>>;
};

template <SystemTable T>
class ErasedSystemTableImpl final : public ErasedSystemTable {
 public:
  value::TableName table_name() const override { return T::table_name(); }
  std::vector<ErasedSystemIndex> indexes() const override {
    std::vector<ErasedSystemIndex> out;
    for (auto& index : T::indexes()) out.push_back(std::move(index).erase());
    return out;
  }
  std::optional<SystemVirtualTable> virtual_table() const override {
    if constexpr (HasVirtualTable<T>) {
      return T::virtual_table();
    } else {
      return std::nullopt;
    }
  }
  void validate_document(common::document::ResolvedDocument document) const override {
    // The owned parse puts the context above the conversion's error itself.
    (void)common::document::parse_document<typename T::Metadata>(std::move(document));
  }
};
}  // namespace system_table_detail

// The shared definition object of `T`.
template <SystemTable T>
const ErasedSystemTablePtr& erased_system_table() {
  static const ErasedSystemTablePtr instance =
      std::make_shared<system_table_detail::ErasedSystemTableImpl<T>>();
  return instance;
}

}  // namespace quorva::database
