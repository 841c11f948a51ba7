#include "common/schemas/schema_json.h"

#include <span>

namespace quorva::common::schemas {

namespace {

using json::PathStep;

// Runs `f` with the child step of `step` (or null when paths are not tracked), recording the
// child's path into errors it throws.
template <typename F>
auto with_name(const PathStep* step, std::string_view name, F&& f) {
  if (step == nullptr) return f(static_cast<const PathStep*>(nullptr));
  PathStep child = step->name(name);
  return json::at_step(child, [&] { return f(&child); });
}
template <typename F>
auto with_index(const PathStep* step, size_t i, F&& f) {
  if (step == nullptr) return f(static_cast<const PathStep*>(nullptr));
  PathStep child = step->index(i);
  return json::at_step(child, [&] { return f(&child); });
}
template <typename F>
auto at(const PathStep* step, F&& f) {
  if (step == nullptr) return f();
  return json::at_step(*step, f);
}

// One record, keyed or positional. `read_field(i, child_step)` reads the value of key i; keys
// listed in `required` (a bit per key) must be present in the keyed form.
template <typename F>
void read_record(json::Reader& r, const PathStep* step, std::string_view struct_name,
                 std::string_view length_text, std::span<const std::string_view> keys,
                 uint32_t required, F&& read_field) {
  at(step, [&] {
    switch (r.peek()) {
      case json::Kind::kObject: {
        r.begin_object();
        json::StructReader s(r, keys);
        while (auto f = s.next()) {
          with_name(step, keys[*f], [&](const PathStep* child) {
            read_field(*f, child);
            return 0;
          });
        }
        for (size_t i = 0; i < keys.size(); ++i) {
          if ((required >> i) & 1) s.require(i);
        }
        break;
      }
      case json::Kind::kArray: {
        r.begin_array();
        for (size_t i = 0; i < keys.size(); ++i) {
          if (!r.next_element()) r.fail_data(json::invalid_length(i, length_text));
          with_index(step, i, [&](const PathStep* child) {
            read_field(i, child);
            return 0;
          });
        }
        if (r.next_element()) r.fail_syntax("trailing characters");
        break;
      }
      default: {
        std::string found = json::describe_next(r);
        r.fail_data(json::invalid_type(found, struct_name));
      }
    }
    return 0;
  });
}

template <typename T, typename F>
std::vector<T> read_list(json::Reader& r, const PathStep* step, F&& read_element) {
  std::vector<T> out;
  json::expect_array(r, "a sequence");
  size_t i = 0;
  while (r.next_element()) {
    out.push_back(
        with_index(step, i, [&](const PathStep* child) { return read_element(r, child); }));
    ++i;
  }
  return out;
}

std::vector<std::string> read_strings(json::Reader& r, const PathStep* step) {
  return read_list<std::string>(
      r, step, [](json::Reader& rr, const PathStep*) { return json::read_string(rr); });
}

template <typename T, typename F>
std::optional<std::vector<T>> read_optional_list(json::Reader& r, const PathStep* step,
                                                 F&& read_element) {
  if (json::read_null_if_present(r)) return std::nullopt;
  return read_list<T>(r, step, read_element);
}

std::optional<uint32_t> read_dimensions(json::Reader& r) {
  if (json::read_null_if_present(r)) return std::nullopt;
  return json::read_int<uint32_t>(r, "u32");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

IndexSchemaJson read_index_schema_json(json::Reader& r, const PathStep* step) {
  static constexpr std::string_view kKeys[] = {"indexDescriptor", "fields"};
  IndexSchemaJson out;
  read_record(r, step, "struct IndexSchemaJson", "struct IndexSchemaJson with 2 elements", kKeys,
              0b11, [&](size_t i, const PathStep* child) {
                if (i == 0) {
                  out.index_descriptor = json::read_string(r);
                } else {
                  out.fields = read_strings(r, child);
                }
              });
  return out;
}

TextIndexSchemaJson read_text_index_schema_json(json::Reader& r, const PathStep* step) {
  static constexpr std::string_view kKeys[] = {"indexDescriptor", "searchField", "filterFields"};
  TextIndexSchemaJson out;
  read_record(r, step, "struct TextIndexSchemaJson", "struct TextIndexSchemaJson with 3 elements",
              kKeys, 0b111, [&](size_t i, const PathStep* child) {
                if (i == 0) {
                  out.index_descriptor = json::read_string(r);
                } else if (i == 1) {
                  out.search_field = json::read_string(r);
                } else {
                  std::vector<std::string> fields = read_strings(r, child);
                  out.filter_fields = std::set<std::string>(fields.begin(), fields.end());
                }
              });
  return out;
}

VectorIndexSchemaJson read_vector_index_schema_json(json::Reader& r, const PathStep* step) {
  static constexpr std::string_view kKeys[] = {"indexDescriptor", "vectorField", "dimensions",
                                               "dimension", "filterFields"};
  VectorIndexSchemaJson out;
  read_record(r, step, "struct VectorIndexSchemaJson",
              "struct VectorIndexSchemaJson with 5 elements", kKeys, 0b10011,
              [&](size_t i, const PathStep* child) {
                switch (i) {
                  case 0:
                    out.index_descriptor = json::read_string(r);
                    break;
                  case 1:
                    out.vector_field = json::read_string(r);
                    break;
                  case 2:
                    out.dimensions = read_dimensions(r);
                    break;
                  case 3:
                    out.dimension = read_dimensions(r);
                    break;
                  default:
                    out.filter_fields = read_strings(r, child);
                }
              });
  return out;
}

TableDefinitionJson read_table_definition_json(json::Reader& r, const PathStep* step) {
  static constexpr std::string_view kKeys[] = {
      "tableName",           "indexes",       "stagedDbIndexes",     "searchIndexes",
      "stagedSearchIndexes", "vectorIndexes", "stagedVectorIndexes", "documentType"};
  TableDefinitionJson out;
  read_record(
      r, step, "struct TableDefinitionJson", "struct TableDefinitionJson with 8 elements", kKeys,
      0b11, [&](size_t i, const PathStep* child) {
        switch (i) {
          case 0:
            out.table_name = json::read_string(r);
            break;
          case 1:
            out.indexes = read_list<IndexSchemaJson>(r, child, read_index_schema_json);
            break;
          case 2:
            out.staged_db_indexes =
                read_optional_list<IndexSchemaJson>(r, child, read_index_schema_json);
            break;
          case 3:
            out.search_indexes =
                read_optional_list<TextIndexSchemaJson>(r, child, read_text_index_schema_json);
            break;
          case 4:
            out.staged_search_indexes =
                read_optional_list<TextIndexSchemaJson>(r, child, read_text_index_schema_json);
            break;
          case 5:
            out.vector_indexes =
                read_optional_list<VectorIndexSchemaJson>(r, child, read_vector_index_schema_json);
            break;
          case 6:
            out.staged_vector_indexes =
                read_optional_list<VectorIndexSchemaJson>(r, child, read_vector_index_schema_json);
            break;
          default:
            if (json::read_null_if_present(r)) {
              out.document_type.reset();
            } else {
              out.document_type = read_validator_json(r, child);
            }
        }
      });
  return out;
}

DatabaseSchemaJson read_database_schema_json(json::Reader& r, const PathStep* step) {
  static constexpr std::string_view kKeys[] = {"tables", "schemaValidation"};
  DatabaseSchemaJson out;
  read_record(r, step, "struct DatabaseSchemaJson", "struct DatabaseSchemaJson with 2 elements",
              kKeys, 0b01, [&](size_t i, const PathStep* child) {
                if (i == 0) {
                  out.tables = read_list<TableDefinitionJson>(r, child, read_table_definition_json);
                } else if (json::read_null_if_present(r)) {
                  out.schema_validation.reset();
                } else {
                  out.schema_validation = json::read_bool(r);
                }
              });
  return out;
}

DatabaseSchemaJson read_database_schema_json(std::string_view text) {
  json::Reader r(text);
  DatabaseSchemaJson out = read_database_schema_json(r, nullptr);
  r.finish();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {
void write_element(json::Writer& w, const std::string& s) { w.string(s); }
template <typename T>
void write_element(json::Writer& w, const T& e) {
  write_json(w, e);
}
template <typename T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& e : list) write_element(w, e);
  w.end_array();
}
template <typename T>
void write_optional_list(json::Writer& w, const std::optional<std::vector<T>>& list) {
  if (list) {
    write_list(w, *list);
  } else {
    w.null();
  }
}
void write_optional_u32(json::Writer& w, const std::optional<uint32_t>& v) {
  if (v) {
    w.uint64(*v);
  } else {
    w.null();
  }
}
}  // namespace

void write_json(json::Writer& w, const IndexSchemaJson& v) {
  w.begin_object();
  w.key("indexDescriptor").string(v.index_descriptor);
  w.key("fields");
  write_list(w, v.fields);
  w.end_object();
}

void write_json(json::Writer& w, const TextIndexSchemaJson& v) {
  w.begin_object();
  w.key("indexDescriptor").string(v.index_descriptor);
  w.key("searchField").string(v.search_field);
  w.key("filterFields").begin_array();
  for (const std::string& f : v.filter_fields) w.string(f);
  w.end_array();
  w.end_object();
}

void write_json(json::Writer& w, const VectorIndexSchemaJson& v) {
  w.begin_object();
  w.key("indexDescriptor").string(v.index_descriptor);
  w.key("vectorField").string(v.vector_field);
  w.key("dimensions");
  write_optional_u32(w, v.dimensions);
  w.key("dimension");
  write_optional_u32(w, v.dimension);
  w.key("filterFields");
  write_list(w, v.filter_fields);
  w.end_object();
}

void write_json(json::Writer& w, const TableDefinitionJson& v) {
  w.begin_object();
  w.key("tableName").string(v.table_name);
  w.key("indexes");
  write_list(w, v.indexes);
  w.key("stagedDbIndexes");
  write_optional_list(w, v.staged_db_indexes);
  w.key("searchIndexes");
  write_optional_list(w, v.search_indexes);
  w.key("stagedSearchIndexes");
  write_optional_list(w, v.staged_search_indexes);
  w.key("vectorIndexes");
  write_optional_list(w, v.vector_indexes);
  w.key("stagedVectorIndexes");
  write_optional_list(w, v.staged_vector_indexes);
  w.key("documentType");
  if (v.document_type) {
    write_validator_json(w, *v.document_type);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const DatabaseSchemaJson& v) {
  w.begin_object();
  w.key("tables");
  write_list(w, v.tables);
  w.key("schemaValidation");
  if (v.schema_validation) {
    w.boolean(*v.schema_validation);
  } else {
    w.null();
  }
  w.end_object();
}

void write_json(json::Writer& w, const std::optional<DatabaseSchemaJson>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}

}  // namespace quorva::common::schemas
