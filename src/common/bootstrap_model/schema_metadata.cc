#include "common/bootstrap_model/schema_metadata.h"

#include <fmt/format.h>

#include "common/bootstrap_model/record_sources.h"

namespace quorva::common::bootstrap_model {

SchemaMetadata SchemaMetadata::make(SchemaState state, const schemas::DatabaseSchema& schema) {
  return {std::move(state), schema.json_serialize()};
}

schemas::DatabaseSchema SchemaMetadata::database_schema() const {
  return schemas::DatabaseSchema::json_deserialize(schema);
}

value::QuorvaObject SchemaMetadata::to_object() const { return record_to_object(*this); }

SchemaMetadata SchemaMetadata::try_from_object(value::QuorvaObject object) {
  return record_from_object<SchemaMetadata>(std::move(object));
}

SchemaMetadata SchemaMetadata::from_value(const value::QuorvaValue& v) {
  return record_from_value<SchemaMetadata>(v);
}

SchemaMetadata SchemaMetadata::from_packed(const packed_value::PackedValue& packed) {
  return record_from_packed<SchemaMetadata>(packed);
}

errors::ErrorMetadata invalid_schema_id(std::string_view text) {
  return errors::ErrorMetadata::bad_request("InvalidSchemaId",
                                            fmt::format("Invalid schema id: {}", text));
}

value::ResolvedDocumentId parse_schema_id(std::string_view text,
                                          const value::TableMapping& table_mapping,
                                          const value::TableNamespace& ns) {
  static constexpr std::string_view kSchemasTable = "_schemas";
  std::optional<value::InternalDocumentId> internal;
  try {
    internal = value::InternalDocumentId::from_str(text);
  } catch (const errors::Error&) {
    // Not the internal form: the public id text below.
  }
  std::optional<value::ResolvedDocumentId> id;
  if (internal) {
    value::TabletId tablet = internal->table();
    value::TableNumber number = table_mapping.tablet_number(tablet);  // unknown tablet: throws
    id.emplace(value::ResolvedDocumentId{
        tablet, value::DeveloperDocumentId(number, internal->internal_id())});
  } else {
    value::DeveloperDocumentId developer = value::DeveloperDocumentId::from_str(text);
    value::NamespacedTableMapping view = table_mapping.namespace_view(ns);
    std::optional<value::TableName> name = view.name_by_number_if_exists(developer.table());
    std::optional<value::TabletIdAndTableNumber> found;
    if (name) found = view.id_and_number_if_exists(*name);
    if (!found) {
      throw errors::Error(fmt::format("cannot find table with id {}", developer.table().value()));
    }
    id.emplace(value::ResolvedDocumentId{found->tablet_id, developer});
  }
  // Only a row of this namespace's schemas table is a schema: an id of any other table (or of
  // another namespace's `_schemas`) would make callers read or apply an unrelated document.
  if (table_mapping.tablet_name(id->tablet_id) != kSchemasTable ||
      table_mapping.tablet_namespace(id->tablet_id) != ns) {
    throw errors::Error(invalid_schema_id(text));
  }
  return std::move(*id);
}

}  // namespace quorva::common::bootstrap_model
