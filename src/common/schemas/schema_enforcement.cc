// Enforcement of a schema on documents, table deletions and index definitions, with its errors.
#include <fmt/format.h>

#include "common/document/resolved_document.h"
#include "common/schemas/database_schema.h"
#include "common/schemas/schema_errors.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::schemas {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string cannot_delete(const value::TableName& t) {
  return fmt::format("Failed to delete table \"{}\" because it appears in the schema", t.as_str());
}

std::string referenced_cannot_delete(const value::TableName& t, const value::TableName& by) {
  return fmt::format(
      "Failed to delete table \"{}\" because `v.id(\"{}\")` appears in the schema of table \"{}\"",
      t.as_str(), t.as_str(), by.as_str());
}

errors::Error schema_definition_error(std::string msg) {
  return errors::Error(errors::ErrorMetadata::bad_request("SchemaDefinitionError", std::move(msg)));
}

}  // namespace

// ---- errors

std::string SchemaEnforcementError::to_string() const {
  return std::visit(
      Overloaded{
          [](const DocumentDoesNotMatch& e) {
            return fmt::format(
                "Failed to insert or update a document in table \"{}\" because it does not match "
                "the schema: {}",
                e.table_name.as_str(), e.validation_error.display());
          },
          [](const TableCannotBeDeleted& e) { return cannot_delete(e.table_name); },
          [](const ReferencedTableCannotBeDeleted& e) {
            return referenced_cannot_delete(e.table_name, e.referencing_table_name);
          },
      },
      v);
}

errors::ErrorMetadata SchemaEnforcementError::to_error_metadata() && {
  return errors::ErrorMetadata::bad_request("SchemaEnforcementError", to_string());
}

SchemaValidationError SchemaValidationError::from(SchemaEnforcementError e) {
  return std::visit(Overloaded{
                        [](SchemaEnforcementError::DocumentDoesNotMatch&& d) {
                          return SchemaValidationError{NewDocumentDoesNotMatch{
                              std::move(d.table_name), std::move(d.validation_error)}};
                        },
                        [](SchemaEnforcementError::TableCannotBeDeleted&& d) {
                          return SchemaValidationError{std::move(d)};
                        },
                        [](SchemaEnforcementError::ReferencedTableCannotBeDeleted&& d) {
                          return SchemaValidationError{std::move(d)};
                        },
                    },
                    std::move(e.v));
}

const value::TableName& SchemaValidationError::table_name() const {
  return std::visit([](const auto& e) -> const value::TableName& { return e.table_name; }, v);
}

std::string SchemaValidationError::to_string() const {
  return std::visit(
      Overloaded{
          [](const ExistingDocumentDoesNotMatch& e) {
            return fmt::format(
                "Document with ID \"{}\" in table \"{}\" does not match the schema: {}",
                e.id.encode(), e.table_name.as_str(), e.validation_error.display());
          },
          [](const NewDocumentDoesNotMatch& e) {
            return fmt::format("New document in table \"{}\" does not match the schema: {}",
                               e.table_name.as_str(), e.validation_error.display());
          },
          [](const TableCannotBeDeleted& e) { return cannot_delete(e.table_name); },
          [](const ReferencedTableCannotBeDeleted& e) {
            return referenced_cannot_delete(e.table_name, e.referencing_table_name);
          },
      },
      v);
}

errors::ErrorMetadata missing_schema_export_error() {
  return errors::ErrorMetadata::bad_request(
      "MissingSchemaExportError",
      fmt::format("Schema file missing default export. {}", kSchemaDocsPointer));
}

errors::ErrorMetadata invalid_schema_export_error() {
  return errors::ErrorMetadata::bad_request(
      "InvalidSchemaExport",
      fmt::format("Default export from schema file isn't a Quorva schema. {}", kSchemaDocsPointer));
}

// ---- checks

std::optional<ValidationError> DatabaseSchema::check_value(
    const document::ResolvedDocument& doc, const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  if (!schema_validation) return std::nullopt;
  // Throws when the tablet is unknown: passing such a document would skip its table's validator.
  value::TableName name = table_mapping.tablet_name(doc.id().tablet_id);
  auto it = tables.find(name);
  if (it == tables.end() || !it->second.document_type || it->second.document_type->is_any()) {
    return std::nullopt;
  }
  value::QuorvaValue v(doc.value().filter_system_fields());
  return schemas::check_value(it->second.document_type->union_validator(), v, table_mapping,
                              virtual_system_mapping);
}

std::optional<SchemaEnforcementError> DatabaseSchema::check_new_document(
    const document::ResolvedDocument& doc, value::TableName table_name,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  std::optional<ValidationError> e = check_value(doc, table_mapping, virtual_system_mapping);
  if (!e) return std::nullopt;
  return SchemaEnforcementError{
      SchemaEnforcementError::DocumentDoesNotMatch{std::move(*e), std::move(table_name)}};
}

std::optional<SchemaValidationError> DatabaseSchema::check_existing_document(
    const document::ResolvedDocument& doc, value::TableName table_name,
    const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) const {
  std::optional<ValidationError> e = check_value(doc, table_mapping, virtual_system_mapping);
  if (!e) return std::nullopt;
  return SchemaValidationError{SchemaValidationError::ExistingDocumentDoesNotMatch{
      doc.developer_id(), std::move(table_name), std::move(*e)}};
}

std::optional<DocumentSchema> DatabaseSchema::schema_for_table(
    const value::TableName& table_name) const {
  auto it = tables.find(table_name);
  if (it == tables.end()) return std::nullopt;
  return it->second.document_type;
}

std::optional<SchemaEnforcementError> DatabaseSchema::check_delete_table(
    value::TableName table_name) const {
  auto it = tables.find(table_name);
  if (it != tables.end() && it->second.document_type) {
    return SchemaEnforcementError{
        SchemaEnforcementError::TableCannotBeDeleted{std::move(table_name)}};
  }
  for (const auto& [name, def] : tables) {
    if (!def.document_type || def.document_type->is_any()) continue;
    bool names_it = !def.document_type->for_each_foreign_key(
        [&](const value::TableName& t) { return t != table_name; });
    if (names_it) {
      return SchemaEnforcementError{
          SchemaEnforcementError::ReferencedTableCannotBeDeleted{std::move(table_name), name}};
    }
  }
  return std::nullopt;
}

void DatabaseSchema::check_index_references() const {
  if (!schema_validation || tables.empty()) return;
  for (const auto& [table_name, def] : tables) {
    const auto& name = table_name;  // a lambda below captures it (clang 14: not a binding)
    if (def.document_type) {
      const DocumentSchema& doc = *def.document_type;
      auto require = [&](const IndexDescriptor& d, const value::FieldPath& path) {
        if (!doc.can_contain_field(path)) {
          throw schema_definition_error(fmt::format(
              "In table \"{}\" the index \"{}\" is invalid because it references the field {} "
              "that does not exist.",
              name.as_str(), d.as_str(), path.to_string()));
        }
      };
      for (const auto* m : {&def.indexes, &def.staged_db_indexes}) {
        for (const auto& [d, s] : *m) {
          for (const value::FieldPath& p : s.fields) require(d, p);
        }
      }
      for (const auto* m : {&def.text_indexes, &def.staged_text_indexes}) {
        for (const auto& [d, s] : *m) require(d, s.search_field);
      }
      for (const auto* m : {&def.text_indexes, &def.staged_text_indexes}) {
        for (const auto& [d, s] : *m) {
          for (const value::FieldPath& p : s.filter_fields) require(d, p);
        }
      }
      for (const auto* m : {&def.vector_indexes, &def.staged_vector_indexes}) {
        for (const auto& [d, s] : *m) require(d, s.vector_field);
      }
    }
    if (def.document_type && !def.document_type->is_any()) {
      const std::vector<ObjectValidator>& objects = def.document_type->objects();
      for (const auto* m : {&def.vector_indexes, &def.staged_vector_indexes}) {
        for (const auto& [d, s] : *m) {
          bool ok = false;
          for (const ObjectValidator& o : objects) {
            if (Validator::object(o).overlaps_with_array_float64(s.vector_field.fields())) {
              ok = true;
              break;
            }
          }
          if (!ok) {
            throw schema_definition_error(fmt::format(
                "In table \"{}\" the vector index \"{}\" is invalid because it references the "
                "field {} that is neither an array of float64 or optional array of float64.",
                name.as_str(), d.as_str(), s.vector_field.to_string()));
          }
        }
      }
    }
  }
}

}  // namespace quorva::common::schemas
