#pragma once
// The schema document: the JSON records of a deployment schema, as schema modules produce it, as
// pushes and the connector API exchange it and as `_schemas` rows hold it.
//
// Reading is lenient: keys in any order, unknown keys skipped (their values must still be JSON),
// null or absent optional keys both absent, and each record may be given as an array of its values
// in key order. A known key given twice, a missing required key, a wrong JSON type or a
// "dimensions" outside u32 fail with the reader's standard texts, "at line {} column {}" appended.
// The path-tracking readers also put the path of the failing value ("tables[1].indexes[0]") in
// front of the message.
//
// Writing is strict and compact: every key in declaration order, absent values as null.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/record.h"
#include "common/schemas/validator_json.h"

namespace quorva::common::schemas {

struct IndexSchemaJson {
  std::string index_descriptor;
  std::vector<std::string> fields;
  friend bool operator==(const IndexSchemaJson&, const IndexSchemaJson&) = default;
};

struct TextIndexSchemaJson {
  std::string index_descriptor;
  std::string search_field;
  // A set: repeated entries merge, held and written in ascending byte order.
  std::set<std::string> filter_fields;
  friend bool operator==(const TextIndexSchemaJson&, const TextIndexSchemaJson&) = default;
};

struct VectorIndexSchemaJson {
  std::string index_descriptor;
  std::string vector_field;
  std::optional<uint32_t> dimensions;
  std::optional<uint32_t> dimension;
  // Order and repeats as given; judged when the schema becomes typed.
  std::vector<std::string> filter_fields;
  friend bool operator==(const VectorIndexSchemaJson&, const VectorIndexSchemaJson&) = default;
};

struct TableDefinitionJson {
  std::string table_name;
  std::vector<IndexSchemaJson> indexes;
  std::optional<std::vector<IndexSchemaJson>> staged_db_indexes;
  std::optional<std::vector<TextIndexSchemaJson>> search_indexes;
  std::optional<std::vector<TextIndexSchemaJson>> staged_search_indexes;
  std::optional<std::vector<VectorIndexSchemaJson>> vector_indexes;
  std::optional<std::vector<VectorIndexSchemaJson>> staged_vector_indexes;
  std::optional<ValidatorJson> document_type;
  friend bool operator==(const TableDefinitionJson&, const TableDefinitionJson&) = default;
};

struct DatabaseSchemaJson {
  std::vector<TableDefinitionJson> tables;
  std::optional<bool> schema_validation;
  friend bool operator==(const DatabaseSchemaJson&, const DatabaseSchemaJson&) = default;
};

// ---- reading

// The plain reader: exactly one schema document in `text` (whitespace around it).
DatabaseSchemaJson read_database_schema_json(std::string_view text);

// The next value of `r` as one record inside a larger document. With `step` (the record's place in
// the request body), a failure records the path of the failing value; with null, no path.
DatabaseSchemaJson read_database_schema_json(json::Reader& r, const json::PathStep* step);
TableDefinitionJson read_table_definition_json(json::Reader& r, const json::PathStep* step);
IndexSchemaJson read_index_schema_json(json::Reader& r, const json::PathStep* step);
TextIndexSchemaJson read_text_index_schema_json(json::Reader& r, const json::PathStep* step);
VectorIndexSchemaJson read_vector_index_schema_json(json::Reader& r, const json::PathStep* step);

// ---- writing

void write_json(json::Writer& w, const DatabaseSchemaJson& v);
// An absent schema is written as null.
void write_json(json::Writer& w, const std::optional<DatabaseSchemaJson>& v);
void write_json(json::Writer& w, const TableDefinitionJson& v);
void write_json(json::Writer& w, const IndexSchemaJson& v);
void write_json(json::Writer& w, const TextIndexSchemaJson& v);
void write_json(json::Writer& w, const VectorIndexSchemaJson& v);

template <typename T>
std::string to_json_text(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace quorva::common::schemas
