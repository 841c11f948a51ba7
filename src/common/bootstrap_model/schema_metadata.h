#pragma once
// A row of the schemas system table `_schemas`: a schema's state and the schema itself, held as
// the schema JSON text written when the row was made (parsed, and so checked, only on demand).
//
// Stored object: {"schema": <text>, "state": <stored state, schema_state.h>}; other fields are
// skipped unread. Reading: a non-object is "Invalid type: received {}, expected Object"; fields in
// name order, the first bad one ending the read; then "missing field `state`", then "missing
// field `schema`". None of these errors carries error metadata.
//
// Schema ids: the document id of a row, given as "<tablet id>|<internal id>" or as the public id
// text resolved in a namespace. `parse_schema_id` also requires the id to name a row of that
// namespace's `_schemas` table; callers attach `invalid_schema_id` to any failure.
#include <string>
#include <string_view>

#include "common/bootstrap_model/schema_state.h"
#include "common/schemas/database_schema.h"
#include "errors/error_metadata.h"
#include "packed_value/packed_value.h"
#include "value/document_id.h"
#include "value/record.h"
#include "value/table_mapping.h"
#include "value/value.h"

namespace quorva::common::bootstrap_model {

struct SerializedSchemaMetadata {
  SchemaState state;
  std::string schema;

  static constexpr std::string_view kRecordName = "SerializedSchemaMetadata";
  static constexpr auto record_fields() {
    return std::tuple(value::field("state", &SerializedSchemaMetadata::state),
                      value::field("schema", &SerializedSchemaMetadata::schema));
  }
  friend bool operator==(const SerializedSchemaMetadata&,
                         const SerializedSchemaMetadata&) = default;
};

struct SchemaMetadata {
  SchemaState state;
  std::string schema;

  // Writes the schema's JSON text; fails only when the schema has no JSON form.
  static SchemaMetadata make(SchemaState state, const schemas::DatabaseSchema& schema);
  // Parses and checks the held text (its errors unchanged).
  schemas::DatabaseSchema database_schema() const;

  using Serialized = SerializedSchemaMetadata;
  static SchemaMetadata from_serialized(SerializedSchemaMetadata s) {
    return {std::move(s.state), std::move(s.schema)};
  }
  SerializedSchemaMetadata to_serialized() const { return {state, schema}; }

  // The stored object; fails only on the value size limits.
  value::QuorvaObject to_object() const;
  static SchemaMetadata try_from_object(value::QuorvaObject object);
  static SchemaMetadata from_value(const value::QuorvaValue& v);
  static SchemaMetadata from_packed(const packed_value::PackedValue& packed);

  friend bool operator==(const SchemaMetadata&, const SchemaMetadata&) = default;
};

// BadRequest "InvalidSchemaId": "Invalid schema id: {text}".
errors::ErrorMetadata invalid_schema_id(std::string_view text);

// The row id named by `text` (internal form first, then the public id resolved in `ns`). Fails
// with the mapping's error for an unknown tablet, the id decoder's error, "cannot find table with
// id {n}" for a number `ns` does not have, and `invalid_schema_id` when the id belongs to any
// table other than `ns`'s `_schemas`.
value::ResolvedDocumentId parse_schema_id(std::string_view text,
                                          const value::TableMapping& table_mapping,
                                          const value::TableNamespace& ns);

}  // namespace quorva::common::bootstrap_model
