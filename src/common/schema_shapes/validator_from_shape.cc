#include "common/schema_shapes/validator_from_shape.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/virtual_system_mapping/virtual_system_mapping.h"

namespace quorva::common::schema_shapes {

namespace {

using schemas::Validator;
using shape_inference::CountedShape;
using shape_inference::ShapeKind;

class Deriver {
 public:
  Deriver(const value::NamespacedTableMapping& tables,
          const virtual_system_mapping::VirtualSystemMapping& virtual_tables)
      : tables_(tables), virtual_tables_(virtual_tables) {}

  Validator derive(const CountedShape& shape) const {
    const auto& v = shape.variant();
    switch (shape.kind()) {
      case ShapeKind::Never:
        return Validator::union_of({});
      case ShapeKind::Null:
        return Validator::null();
      case ShapeKind::Int64:
        return Validator::int64();
      case ShapeKind::NegativeInf:
      case ShapeKind::PositiveInf:
      case ShapeKind::NegativeZero:
      case ShapeKind::NaN:
      case ShapeKind::NormalFloat64:
      case ShapeKind::Float64:
        return Validator::float64();
      case ShapeKind::Boolean:
        return Validator::boolean();
      case ShapeKind::StringLiteral:
        return Validator::literal(schemas::LiteralValidator::string(v.literal()));
      case ShapeKind::Id: {
        std::optional<value::TableName> name = table_name(v.table_number());
        return name ? Validator::id(std::move(*name)) : Validator::string();
      }
      case ShapeKind::FieldName:
      case ShapeKind::String:
        return Validator::string();
      case ShapeKind::Bytes:
        return Validator::bytes();
      case ShapeKind::Array:
        return Validator::array(derive(v.array().element));
      case ShapeKind::Object: {
        schemas::ObjectValidator::Map fields;
        for (const auto& [name, field] : v.object().fields) {
          fields.emplace(name, schemas::FieldValidator{derive(field.value_shape), field.optional});
        }
        return Validator::object(schemas::ObjectValidator(std::move(fields)));
      }
      case ShapeKind::Record:
        return Validator::record(derive(v.record().field), derive(v.record().value));
      case ShapeKind::Union: {
        std::vector<Validator> members;
        members.reserve(v.union_shape().variants.size());
        for (const CountedShape& m : v.union_shape().variants) members.push_back(derive(m));
        return Validator::union_of(std::move(members));
      }
      case ShapeKind::Unknown:
        return Validator::any();
    }
    return Validator::any();
  }

 private:
  // The name functions know the table by; none when the number or its tablet is gone (a table
  // deleted since the shape was inferred), which is no error here.
  std::optional<value::TableName> table_name(value::TableNumber number) const {
    std::optional<value::TableName> name = tables_.name_by_number_if_exists(number);
    if (!name) return std::nullopt;
    if (const value::TableName* virt = virtual_tables_.primary_system_to_virtual_table(*name)) {
      return *virt;
    }
    return name;
  }

  const value::NamespacedTableMapping& tables_;
  const virtual_system_mapping::VirtualSystemMapping& virtual_tables_;
};

}  // namespace

schemas::Validator validator_from_shape(
    const shape_inference::CountedShape& shape, const value::NamespacedTableMapping& table_mapping,
    const virtual_system_mapping::VirtualSystemMapping& virtual_system_mapping) {
  return Deriver(table_mapping, virtual_system_mapping).derive(shape);
}

}  // namespace quorva::common::schema_shapes
