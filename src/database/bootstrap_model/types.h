#pragma once
// The records of two small bootstrap tables.
//
// `_next_persistence_index_id` holds one row, {"nextId": int64}: the next persistence index id
// to hand out, 1 to 4294967295 ("out of range integral type conversion attempted" outside
// 0..4294967295, "persistence index IDs must be nonzero" for 0).
//
// `_schema_validation_progress` holds at most one row per schema being validated:
// {"schemaId": string (the schema document's public id), "numDocsValidated": int64,
//  "totalDocs": int64 or null}. Counts are unsigned 64-bit numbers stored as int64 with the
// same bits. Writing emits every key ("totalDocs" as null when none).
//
// Reading: other keys are skipped; a missing required key fails with "missing field `{}`", a
// value of another kind with the reader's invalid-type error (no coercion between numbers).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/types/index_name.h"
#include "value/document_id.h"
#include "value/id_v6.h"
#include "value/record.h"
#include "value/value.h"

namespace quorva::database::bootstrap_model {

struct SerializedNextPersistenceIndexIdMetadata {
  int64_t next_id = 0;
  static constexpr std::string_view kRecordName = "SerializedNextPersistenceIndexIdMetadata";
  static constexpr auto record_fields() {
    return std::tuple(value::field("nextId", &SerializedNextPersistenceIndexIdMetadata::next_id));
  }
};

struct NextPersistenceIndexIdMetadata {
  common::types::PersistenceIndexId next_id;

  using Serialized = SerializedNextPersistenceIndexIdMetadata;
  static NextPersistenceIndexIdMetadata from_serialized(Serialized s);
  Serialized to_serialized() const { return Serialized{static_cast<int64_t>(next_id.value())}; }
  value::QuorvaObject to_object() const;
  friend bool operator==(const NextPersistenceIndexIdMetadata&,
                         const NextPersistenceIndexIdMetadata&) = default;
};

struct SerializedSchemaValidationProgressMetadata {
  std::string schema_id;
  int64_t num_docs_validated = 0;
  std::optional<int64_t> total_docs;
  static constexpr std::string_view kRecordName = "SerializedSchemaValidationProgressMetadata";
  static constexpr auto record_fields() {
    using S = SerializedSchemaValidationProgressMetadata;
    return std::tuple(value::field("schemaId", &S::schema_id),
                      value::field("numDocsValidated", &S::num_docs_validated),
                      value::field("totalDocs", &S::total_docs));
  }
};

struct SchemaValidationProgressMetadata {
  value::DeveloperDocumentId schema_id;
  uint64_t num_docs_validated = 0;
  std::optional<uint64_t> total_docs;

  using Serialized = SerializedSchemaValidationProgressMetadata;
  static SchemaValidationProgressMetadata from_serialized(Serialized s);
  Serialized to_serialized() const;
  value::QuorvaObject to_object() const;
  friend bool operator==(const SchemaValidationProgressMetadata&,
                         const SchemaValidationProgressMetadata&) = default;
};

}  // namespace quorva::database::bootstrap_model
