#include "common/schemas/database_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/types/index_validation_error.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::schemas {
namespace {

namespace ive = types::index_validation_error;
using errors::Error;
using errors::ErrorMetadata;
using value::FieldPath;

// A field text as written in the JSON; a bad one keeps the parse error as the cause.
FieldPath parse_index_field(const IndexDescriptor& descriptor, const std::string& text) {
  try {
    return FieldPath::from_str(text);
  } catch (Error& e) {
    throw std::move(e.context(ive::invalid_index_field_metadata(descriptor.as_str(), text)));
  }
}

template <typename Json, typename Schema, typename Convert>
void parse_names_and_indexes(const value::TableName& table, std::vector<Json>&& list,
                             Convert&& convert, std::vector<IndexDescriptor>& names,
                             std::map<IndexDescriptor, Schema>& out) {
  for (Json& j : list) {
    Schema s = [&]() -> Schema {
      try {
        return convert(std::move(j));
      } catch (Error& e) {
        throw errors::wrap_error_message(std::move(e), [&](std::string msg) {
          return fmt::format("In table \"{}\": {}", table.as_str(), msg);
        });
      }
    }();
    names.push_back(s.index_descriptor);
    // A repeated descriptor keeps its later entry; the name check refuses the repeat afterwards.
    out.insert_or_assign(s.index_descriptor, std::move(s));
  }
}

template <typename Schema, typename Key, typename Fail>
void validate_unique_index_fields(const std::map<IndexDescriptor, Schema>& active,
                                  const std::map<IndexDescriptor, Schema>& staged, Key&& key,
                                  Fail&& fail) {
  std::map<IndexDescriptor, const Schema*> merged;
  for (const auto& [d, s] : active) merged.insert_or_assign(d, &s);
  for (const auto& [d, s] : staged) merged.insert_or_assign(d, &s);
  using K = decltype(key(*merged.begin()->second));
  std::map<K, const IndexDescriptor*> seen;
  for (const auto& [d, s] : merged) {
    auto [it, inserted] = seen.emplace(key(*s), &d);
    if (!inserted) fail(d, *it->second);
  }
}

template <typename T>
std::vector<T> take(std::optional<std::vector<T>>& list) {
  return list ? std::move(*list) : std::vector<T>();
}

}  // namespace

IndexSchema IndexSchema::try_from(IndexSchemaJson json) {
  IndexDescriptor descriptor = IndexDescriptor::try_from(std::move(json.index_descriptor));
  std::vector<FieldPath> paths;
  paths.reserve(json.fields.size());
  for (const std::string& f : json.fields) paths.push_back(parse_index_field(descriptor, f));
  try {
    types::IndexedFields fields = types::IndexedFields::try_from(std::move(paths));
    return IndexSchema{std::move(descriptor), std::move(fields)};
  } catch (Error& e) {
    throw errors::wrap_error_message(std::move(e), [&](std::string msg) {
      return fmt::format("In index \"{}\": {}", descriptor.as_str(), msg);
    });
  }
}

TextIndexSchema TextIndexSchema::try_from(TextIndexSchemaJson json) {
  IndexDescriptor descriptor = IndexDescriptor::try_from(std::move(json.index_descriptor));
  FieldPath search_field = parse_index_field(descriptor, json.search_field);
  std::set<FieldPath> filter_fields;
  // The JSON set is already in ascending text order.
  for (const std::string& f : json.filter_fields) {
    filter_fields.insert(parse_index_field(descriptor, f));
  }
  if (filter_fields.size() > kMaxFilterFields) throw ive::too_many_filter_fields(kMaxFilterFields);
  return TextIndexSchema{std::move(descriptor), std::move(search_field), std::move(filter_fields)};
}

VectorIndexSchema VectorIndexSchema::try_from(VectorIndexSchemaJson json) {
  IndexDescriptor descriptor = IndexDescriptor::try_from(std::move(json.index_descriptor));
  FieldPath vector_field = parse_index_field(descriptor, json.vector_field);
  std::set<FieldPath> filter_fields;
  for (const std::string& f : json.filter_fields) {
    filter_fields.insert(parse_index_field(descriptor, f));
  }
  std::optional<uint32_t> count = json.dimensions ? json.dimensions : json.dimension;
  if (!count) {
    // A developer's schema omission, so it is reported as their error, not the server's.
    throw Error(ErrorMetadata::bad_request("MissingDimensionsField", "Missing dimensions field"));
  }
  search_index::VectorDimensions dimensions = search_index::VectorDimensions::try_from(*count);
  if (filter_fields.size() > kMaxFilterFields) throw ive::too_many_filter_fields(kMaxFilterFields);
  // A filter field inside another ("a" and "a.b") has no payload form: the outer field's value
  // would have to be both a string and an object, so the index could never be built.
  const FieldPath* prev = nullptr;
  for (const FieldPath& f : filter_fields) {
    // In path order, a path that holds others comes right before the first of them.
    if (prev != nullptr && prev->fields().size() < f.fields().size() &&
        std::equal(prev->fields().begin(), prev->fields().end(), f.fields().begin())) {
      throw Error(ErrorMetadata::bad_request(
          "VectorIndexFilterFieldsOverlap",
          fmt::format("Vector index filter fields `{}` and `{}` overlap: a filter field cannot "
                      "lie inside another.",
                      prev->to_string(), f.to_string())));
    }
    prev = &f;
  }
  return VectorIndexSchema{std::move(descriptor), std::move(vector_field), dimensions,
                           std::move(filter_fields)};
}

TableDefinition TableDefinition::try_from(TableDefinitionJson json) {
  std::optional<DocumentSchema> document_type;
  if (json.document_type) document_type = DocumentSchema::try_from(std::move(*json.document_type));

  std::optional<value::TableName> parsed;
  try {
    parsed = value::TableName::from_str(json.table_name);
  } catch (Error& e) {
    throw std::move(e.context(ive::invalid_table_name_metadata(json.table_name)));
  }
  const value::TableName& table = *parsed;
  if (table.is_system()) throw ive::table_name_reserved(table.as_str());

  std::vector<IndexSchemaJson> indexes = std::move(json.indexes);
  std::vector<IndexSchemaJson> staged_db = take(json.staged_db_indexes);
  std::vector<TextIndexSchemaJson> search = take(json.search_indexes);
  std::vector<TextIndexSchemaJson> staged_search = take(json.staged_search_indexes);
  std::vector<VectorIndexSchemaJson> vector = take(json.vector_indexes);
  std::vector<VectorIndexSchemaJson> staged_vector = take(json.staged_vector_indexes);
  size_t total = indexes.size() + staged_db.size() + search.size() + staged_search.size() +
                 vector.size() + staged_vector.size();
  if (total > kMaxIndexes) throw ive::too_many_indexes(table.as_str(), kMaxIndexes);

  TableDefinition def{table, {}, {}, {}, {}, {}, {}, std::move(document_type)};
  std::vector<IndexDescriptor> names_db, names_staged_db, names_search, names_staged_search,
      names_vector, names_staged_vector;

  parse_names_and_indexes(table, std::move(indexes), IndexSchema::try_from, names_db, def.indexes);
  for (const auto& [d, s] : def.indexes) {
    if (s.fields.is_empty()) throw ive::empty_index(table.as_str(), d.as_str(), false);
  }
  parse_names_and_indexes(table, std::move(staged_db), IndexSchema::try_from, names_staged_db,
                          def.staged_db_indexes);
  for (const auto& [d, s] : def.staged_db_indexes) {
    if (s.fields.is_empty()) throw ive::empty_index(table.as_str(), d.as_str(), true);
  }
  validate_unique_index_fields(
      def.indexes, def.staged_db_indexes, [](const IndexSchema& s) { return s.fields.fields(); },
      [&](const IndexDescriptor& d, const IndexDescriptor& other) {
        throw ive::index_not_unique(table.as_str(), d.as_str(), other.as_str());
      });

  parse_names_and_indexes(table, std::move(search), TextIndexSchema::try_from, names_search,
                          def.text_indexes);
  parse_names_and_indexes(table, std::move(staged_search), TextIndexSchema::try_from,
                          names_staged_search, def.staged_text_indexes);
  validate_unique_index_fields(
      def.text_indexes, def.staged_text_indexes,
      [](const TextIndexSchema& s) { return std::make_pair(s.search_field, s.filter_fields); },
      [&](const IndexDescriptor& d, const IndexDescriptor& other) {
        throw ive::search_field_not_unique(table.as_str(), d.as_str(), other.as_str());
      });

  parse_names_and_indexes(table, std::move(vector), VectorIndexSchema::try_from, names_vector,
                          def.vector_indexes);
  parse_names_and_indexes(table, std::move(staged_vector), VectorIndexSchema::try_from,
                          names_staged_vector, def.staged_vector_indexes);
  validate_unique_index_fields(
      def.vector_indexes, def.staged_vector_indexes,
      [](const VectorIndexSchema& s) { return std::make_pair(s.vector_field, s.dimensions.get()); },
      [&](const IndexDescriptor& d, const IndexDescriptor& other) {
        throw ive::vector_field_not_unique(table.as_str(), d.as_str(), other.as_str());
      });

  std::set<IndexDescriptor> seen;
  for (const std::vector<IndexDescriptor>* list :
       {&names_db, &names_staged_db, &names_search, &names_staged_search, &names_staged_vector,
        &names_vector}) {
    for (const IndexDescriptor& d : *list) {
      if (d.as_str().starts_with("_fivetran")) {
        types::IndexName::create_reserved(table, d);
      } else {
        types::IndexName::create(table, d);
      }
      if (!seen.insert(d).second) throw ive::names_not_unique(table.as_str(), d.as_str());
    }
  }
  return def;
}

DatabaseSchema DatabaseSchema::try_from(DatabaseSchemaJson json) {
  DatabaseSchema schema;
  for (TableDefinitionJson& t : json.tables) {
    TableDefinition def = TableDefinition::try_from(std::move(t));
    value::TableName name = def.table_name;
    if (schema.tables.contains(name)) {
      throw Error(ErrorMetadata::bad_request(
          "TableNamesNotUnique",
          fmt::format("Table \"{}\" is defined more than once in the schema.", name.as_str())));
    }
    schema.tables.emplace(std::move(name), std::move(def));
  }
  schema.schema_validation = json.schema_validation.value_or(false);
  return schema;
}

std::string DatabaseSchema::json_serialize() const { return to_json_text(to_json(*this)); }

DatabaseSchema DatabaseSchema::json_deserialize(std::string_view text) {
  std::optional<DatabaseSchemaJson> json;
  try {
    json = read_database_schema_json(text);
  } catch (Error& e) {
    throw std::move(e.context(ErrorMetadata::bad_request("InvalidJson", "Invalid JSON")));
  }
  return try_from(std::move(*json));
}

IndexSchemaJson to_json(const IndexSchema& s) {
  IndexSchemaJson j;
  j.index_descriptor = s.index_descriptor.to_string();
  for (const FieldPath& p : s.fields) j.fields.push_back(p.to_string());
  return j;
}

TextIndexSchemaJson to_json(const TextIndexSchema& s) {
  TextIndexSchemaJson j;
  j.index_descriptor = s.index_descriptor.to_string();
  j.search_field = s.search_field.to_string();
  for (const FieldPath& p : s.filter_fields) j.filter_fields.insert(p.to_string());
  return j;
}

VectorIndexSchemaJson to_json(const VectorIndexSchema& s) {
  VectorIndexSchemaJson j;
  j.index_descriptor = s.index_descriptor.to_string();
  j.vector_field = s.vector_field.to_string();
  j.dimensions = s.dimensions.get();
  for (const FieldPath& p : s.filter_fields) j.filter_fields.push_back(p.to_string());
  return j;
}

namespace {
template <typename Schema, typename Json>
std::vector<Json> list_to_json(const std::map<IndexDescriptor, Schema>& m) {
  std::vector<Json> out;
  out.reserve(m.size());
  for (const auto& [d, s] : m) out.push_back(to_json(s));
  return out;
}
}  // namespace

TableDefinitionJson to_json(const TableDefinition& t) {
  TableDefinitionJson j;
  j.table_name = t.table_name.to_string();
  j.indexes = list_to_json<IndexSchema, IndexSchemaJson>(t.indexes);
  j.staged_db_indexes = list_to_json<IndexSchema, IndexSchemaJson>(t.staged_db_indexes);
  j.search_indexes = list_to_json<TextIndexSchema, TextIndexSchemaJson>(t.text_indexes);
  j.staged_search_indexes =
      list_to_json<TextIndexSchema, TextIndexSchemaJson>(t.staged_text_indexes);
  if (t.document_type) j.document_type = ValidatorJson::try_from(*t.document_type);
  j.vector_indexes = list_to_json<VectorIndexSchema, VectorIndexSchemaJson>(t.vector_indexes);
  j.staged_vector_indexes =
      list_to_json<VectorIndexSchema, VectorIndexSchemaJson>(t.staged_vector_indexes);
  return j;
}

DatabaseSchemaJson to_json(const DatabaseSchema& s) {
  DatabaseSchemaJson j;
  for (const auto& [name, def] : s.tables) j.tables.push_back(to_json(def));
  j.schema_validation = s.schema_validation;
  return j;
}

}  // namespace quorva::common::schemas
