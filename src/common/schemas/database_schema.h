#pragma once
// The typed deployment schema: per table, its database, text and vector indexes (active and
// staged) and an optional document validator, plus the switch that turns document checks on.
//
// Every schema that enters the system goes through the `try_from` conversions here, which enforce
// the table-level index rules (names, counts, empty and duplicate indexes, field paths, filter
// field limits, vector dimensions). Converting back to the JSON records checks nothing and fails
// only when a document validator has no JSON form. All errors are BadRequest (errors::Error with
// `ErrorMetadata`); errors of a list entry read "In table "t": In index "i": <message>".
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/schemas/schema_errors.h"
#include "common/schemas/schema_json.h"
#include "common/schemas/validator.h"
#include "common/search_index/vector_index.h"
#include "common/types/index_name.h"
#include "common/types/indexed_fields.h"
#include "value/field_name.h"
#include "value/table_name.h"

namespace quorva::common::document {
class ResolvedDocument;
}
namespace quorva::common::virtual_system_mapping {
class VirtualSystemMapping;
}

namespace quorva::common::schemas {

using types::IndexDescriptor;

struct IndexSchema {
  IndexDescriptor index_descriptor;
  types::IndexedFields fields;

  // Descriptor, then each field path ("InvalidIndexField"), then the `IndexedFields` rules (their
  // message prefixed with the index). An empty field list passes here.
  static IndexSchema try_from(IndexSchemaJson json);
  friend bool operator==(const IndexSchema&, const IndexSchema&) = default;
};

struct TextIndexSchema {
  IndexDescriptor index_descriptor;
  value::FieldPath search_field;
  std::set<value::FieldPath> filter_fields;

  static constexpr size_t kMaxFilterFields = 16;
  static TextIndexSchema try_from(TextIndexSchemaJson json);
  friend bool operator==(const TextIndexSchema&, const TextIndexSchema&) = default;
};

struct VectorIndexSchema {
  IndexDescriptor index_descriptor;
  value::FieldPath vector_field;
  search_index::VectorDimensions dimensions;
  std::set<value::FieldPath> filter_fields;

  static constexpr size_t kMaxFilterFields = 16;
  // "dimensions" wins over "dimension"; neither is BadRequest "MissingDimensionsField".
  static VectorIndexSchema try_from(VectorIndexSchemaJson json);
  friend bool operator==(const VectorIndexSchema&, const VectorIndexSchema&) = default;
};

struct TableDefinition {
  value::TableName table_name;
  std::map<IndexDescriptor, IndexSchema> indexes;
  std::map<IndexDescriptor, IndexSchema> staged_db_indexes;
  std::map<IndexDescriptor, TextIndexSchema> text_indexes;
  std::map<IndexDescriptor, TextIndexSchema> staged_text_indexes;
  std::map<IndexDescriptor, VectorIndexSchema> vector_indexes;
  std::map<IndexDescriptor, VectorIndexSchema> staged_vector_indexes;
  std::optional<DocumentSchema> document_type;

  // The most indexes of all six kinds together that one table may declare.
  static constexpr size_t kMaxIndexes = 64;

  static TableDefinition try_from(TableDefinitionJson json);
  friend bool operator==(const TableDefinition&, const TableDefinition&) = default;
};

struct DatabaseSchema {
  std::map<value::TableName, TableDefinition> tables;
  bool schema_validation = false;

  // Tables in list order, the first failure thrown. A table name defined twice is refused
  // (BadRequest "TableNamesNotUnique") rather than letting one definition silently drop the
  // other's indexes and validator.
  static DatabaseSchema try_from(DatabaseSchemaJson json);

  // The compact schema JSON text; fails only when a document validator has no JSON form.
  std::string json_serialize() const;
  // Reads the text (a reader failure is BadRequest "InvalidJson" over the reader's message) and
  // converts it with `try_from`.
  static DatabaseSchema json_deserialize(std::string_view text);

  // ---- enforcement (schema_enforcement.cc); all of them read the schema only.

  // The document (system fields removed) against its table's validator. Passes when validation is
  // off, the table is not in the schema, or it has no validator or `Any`. Throws the mapping's
  // (internal) error when the mapping does not know the document's tablet: a document whose table
  // cannot be named must not be let through unchecked.
  std::optional<ValidationError> check_value(
      const document::ResolvedDocument& doc, const value::NamespacedTableMapping& table_mapping,
      const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;
  // `check_value` for a write: `DocumentDoesNotMatch` naming `table_name`.
  std::optional<SchemaEnforcementError> check_new_document(
      const document::ResolvedDocument& doc, value::TableName table_name,
      const value::NamespacedTableMapping& table_mapping,
      const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;
  // `check_value` for a stored document: `ExistingDocumentDoesNotMatch` with its public id.
  std::optional<SchemaValidationError> check_existing_document(
      const document::ResolvedDocument& doc, value::TableName table_name,
      const value::NamespacedTableMapping& table_mapping,
      const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const;
  // The table's document validator; absent without such a table or validator.
  std::optional<DocumentSchema> schema_for_table(const value::TableName& table_name) const;
  // Whatever `schema_validation` says: a table the schema defines with a validator, or one that
  // another table's id validators name (the first such table by name), cannot be deleted.
  std::optional<SchemaEnforcementError> check_delete_table(value::TableName table_name) const;
  // With validation on: every indexed field must be one the table's validator can hold, and every
  // vector field one that may hold an array of float64. Throws BadRequest
  // "SchemaDefinitionError".
  void check_index_references() const;

  friend bool operator==(const DatabaseSchema&, const DatabaseSchema&) = default;
};

// ---- back to the JSON records (no checks)

IndexSchemaJson to_json(const IndexSchema& s);
TextIndexSchemaJson to_json(const TextIndexSchema& s);
VectorIndexSchemaJson to_json(const VectorIndexSchema& s);
// Every list filled (empty ones included); "documentType" absent without a document validator.
TableDefinitionJson to_json(const TableDefinition& t);
DatabaseSchemaJson to_json(const DatabaseSchema& s);

}  // namespace quorva::common::schemas
