#include "common/shapes/dashboard.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/error/error.h"
#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::shapes {

namespace {

using Kind = ReducedShape::Kind;
using NumberToName = std::function<value::TableName(value::TableNumber)>;

const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Unknown:
      return "Unknown";
    case Kind::Never:
      return "Never";
    case Kind::Id:
      return "Id";
    case Kind::Null:
      return "Null";
    case Kind::Int64:
      return "Int64";
    case Kind::Float64:
      return "Float64";
    case Kind::Boolean:
      return "Boolean";
    case Kind::String:
      return "String";
    case Kind::Bytes:
      return "Bytes";
    case Kind::Object:
      return "Object";
    case Kind::Array:
      return "Array";
    case Kind::Record:
      return "Record";
    case Kind::Union:
      return "Union";
  }
  return "Unknown";
}

class Renderer {
 public:
  Renderer(const value::NamespacedTableMapping& table_mapping,
           const virtual_system_mapping::VirtualSystemMapping& mapping)
      : table_mapping_(table_mapping), mapping_(mapping) {}

  json::Value render(const ReducedShape& shape) {
    json::Object o;
    switch (shape.kind()) {
      case Kind::Id:
        if (std::optional<value::TableName> name = table_name(shape.table_number())) {
          o.push_back("type", "Id");
          o.push_back("tableName", name->to_string());
        } else {
          o.push_back("type", "String");
        }
        break;
      case Kind::Float64:
        o.push_back("type", "Float64");
        o.push_back("float64Range", float_range_json(shape.float_range()));
        break;
      case Kind::Object: {
        json::Array fields;
        fields.reserve(shape.fields().size());
        for (const auto& [name, field] : shape.fields()) {
          json::Object f;
          f.push_back("fieldName", std::string(name.as_str()));
          f.push_back("optional", field.optional);
          f.push_back("shape", render(field.shape));
          fields.emplace_back(std::move(f));
        }
        o.push_back("type", "Object");
        o.push_back("fields", std::move(fields));
        break;
      }
      case Kind::Array:
        o.push_back("type", "Array");
        o.push_back("shape", render(shape.element()));
        break;
      case Kind::Record: {
        o.push_back("type", "Record");
        o.push_back("keyShape", render(shape.key_shape()));
        json::Object value;
        value.push_back("optional", shape.value_shape().optional);
        value.push_back("shape", render(shape.value_shape().shape));
        o.push_back("valueShape", std::move(value));
        break;
      }
      case Kind::Union: {
        json::Array members;
        members.reserve(shape.members().size());
        for (const ReducedShape& m : shape.members()) members.push_back(render(m));
        o.push_back("type", "Union");
        o.push_back("shapes", std::move(members));
        break;
      }
      default:
        o.push_back("type", type_name(shape.kind()));
        break;
    }
    return o;
  }

 private:
  // The lookup is built on the first id, once per rendering; its failure only means the id is
  // shown as a string, so the error is dropped on purpose.
  std::optional<value::TableName> table_name(value::TableNumber number) {
    if (!number_to_name_) {
      number_to_name_ = virtual_system_mapping::all_tables_number_to_name(table_mapping_, mapping_);
    }
    try {
      return number_to_name_(number);
    } catch (const ::quorva::errors::Error&) {
      return std::nullopt;
    }
  }

  const value::NamespacedTableMapping& table_mapping_;
  const virtual_system_mapping::VirtualSystemMapping& mapping_;
  NumberToName number_to_name_;
};

}  // namespace

json::Value float_range_json(ReducedFloatRange range) {
  json::Object o;
  o.push_back("hasSpecialValues", range.has_special_values);
  return o;
}

json::Value dashboard_shape_json(const ReducedShape& shape,
                                 const value::NamespacedTableMapping& table_mapping,
                                 const virtual_system_mapping::VirtualSystemMapping& mapping) {
  return Renderer(table_mapping, mapping).render(shape);
}

}  // namespace quorva::common::shapes
