#include "streaming_export/table_schemas.h"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "common/json_schemas/json_schemas.h"
#include "common/schemas/validator.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::streaming_export {

namespace js = common::json_schemas;
using common::shapes::ReducedShape;
using Kind = ReducedShape::Kind;

namespace {

// The meta-schema identifier of JSON Schema draft-07.
constexpr std::string_view kDraft07 = "http://json-schema.org/draft-07/schema#";

[[noreturn]] void bad_request(std::string_view tag, std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      errors::ErrorText(std::string(tag)), errors::ErrorText(std::move(message))));
}

// The schema of a table that holds no documents, or whose definition admits any document.
json::Value system_fields_only(const value::TableName& table) {
  js::FieldMap fields;
  fields.insert_or_assign("_creationTime", js::FieldInfo{js::float64(false, value::ValueFormat::CleanJson), false});
  fields.insert_or_assign("_id", js::FieldInfo{js::id(table), false});
  return js::object(std::move(fields));
}

json::Value json_schema_from_active_schema(const common::schemas::DatabaseSchema* active_schema,
                                           const value::TableName& table,
                                           value::ValueFormat format) {
  if (active_schema == nullptr) {
    bad_request("NoSchemaForExport", "There is no active schema, which is needed for streaming export.");
  }
  const auto it = active_schema->tables.find(table);
  if (it == active_schema->tables.end() || !it->second.document_type) {
    bad_request("NoTableDefinitionForExport",
                fmt::format("The table \"{}\" does not have a schema, which is needed for streaming "
                            "export.",
                            table.as_str()));
  }
  const common::schemas::DocumentSchema& document_type = *it->second.document_type;
  if (document_type.is_any()) return system_fields_only(table);
  if (document_type.objects().size() != 1) {
    bad_request("UnsupportedSchemaForExport",
                fmt::format("Schema for table \"{}\" contains a union of object types, which is "
                            "unsupported for streaming export",
                            table.as_str()));
  }
  const common::schemas::ObjectValidator& object = document_type.objects().front();
  json::Value schema = js::to_json_schema(object, table, format);
  common::schemas::Validator::object(object).ensure_supported_for_streaming_export();
  return schema;
}

}  // namespace

ReducedShape reduced_table_shape(const database::table_summary::TableShapesPtr& shapes,
                                 sync_types::Timestamp snapshot_ts, const value::TableMapping& mapping,
                                 const value::NamespacedTableMapping& ns, const value::TableName& table) {
  if (shapes == nullptr) throw database::table_summary::table_summary_bootstrapping_error();
  if (shapes->ts() != snapshot_ts) {
    throw errors::Error(fmt::format("Table shapes ts {} does not match the snapshot ts {}",
                                    shapes->ts().nanos(), snapshot_ts.nanos()));
  }
  const std::optional<shape_inference::CountedShape> shape =
      shapes->table_shape(mapping, ns.table_namespace(), table);
  if (!shape) return ReducedShape::never();
  return ReducedShape::from_type(*shape, ns.table_number_exists());
}

std::vector<std::string> get_columns_for_table(const ReducedShape& shape) {
  if (shape.kind() != Kind::Object) return {"_creationTime", "_id"};
  std::vector<std::string> out;
  out.reserve(shape.fields().size());
  for (const auto& [name, field] : shape.fields()) out.emplace_back(name.as_str());
  return out;
}

json::Value inner_shape_to_json_schema(
    const ReducedShape& shape, const value::NamespacedTableMapping& ns,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_mapping,
    value::ValueFormat format) {
  switch (shape.kind()) {
    case Kind::Unknown:
    case Kind::Record:
      return js::any();
    case Kind::Never:
      return json::Value(false);
    case Kind::Id: {
      const auto number_to_name =
          common::virtual_system_mapping::all_tables_number_to_name(ns, virtual_mapping);
      return js::id(number_to_name(shape.table_number()));
    }
    case Kind::Null:
      return js::null();
    case Kind::Int64:
      return js::int64(format);
    case Kind::Float64:
      return js::float64(shape.float_range().has_special_values, format);
    case Kind::Boolean:
      return js::boolean();
    case Kind::String:
      return js::string();
    case Kind::Bytes:
      return js::bytes(format);
    case Kind::Object: {
      js::FieldMap fields;
      for (const auto& [name, field] : shape.fields()) {
        fields.insert_or_assign(
            std::string(name.as_str()),
            js::FieldInfo{inner_shape_to_json_schema(field.shape, ns, virtual_mapping, format),
                          field.optional});
      }
      return js::object(std::move(fields));
    }
    case Kind::Array:
      return js::array(inner_shape_to_json_schema(shape.element(), ns, virtual_mapping, format));
    case Kind::Union: {
      std::vector<json::Value> members;
      members.reserve(shape.members().size());
      for (const ReducedShape& m : shape.members()) {
        members.push_back(inner_shape_to_json_schema(m, ns, virtual_mapping, format));
      }
      return js::union_(std::move(members));
    }
  }
  return js::any();
}

json::Value shape_to_json_schema(
    const ReducedShape& shape, const common::schemas::DatabaseSchema* active_schema,
    const value::NamespacedTableMapping& ns,
    const common::virtual_system_mapping::VirtualSystemMapping& virtual_mapping,
    const value::TableName& table, value::ValueFormat format) {
  json::Value schema;
  switch (shape.kind()) {
    case Kind::Object:
      schema = inner_shape_to_json_schema(shape, ns, virtual_mapping, format);
      break;
    case Kind::Never:
      schema = system_fields_only(table);
      break;
    default:
      schema = json_schema_from_active_schema(active_schema, table, format);
      break;
  }
  if (!schema.is_object()) throw errors::Error("Top level shape must end up as a json schema object");
  schema.as_object().push_back("$schema", std::string(kDraft07));
  return schema;
}

void add_delta_fields(json::Value& schema) {
  if (!schema.is_object()) return;
  json::Value* properties = schema.as_object().find("properties");
  if (properties == nullptr || !properties->is_object()) return;
  json::Object& p = properties->as_object();
  p.set("_table", json::Object{{"type", "string"}});
  p.set("_component", json::Object{{"type", "string"}});
  p.set("_ts", json::Object{{"type", "integer"}});
  p.set("_deleted", json::Object{{"type", "boolean"}});
}

}  // namespace quorva::streaming_export
