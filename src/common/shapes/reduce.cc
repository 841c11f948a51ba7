// Reduction of inferred table shapes (`ReducedShape::from_type`).
#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/shapes/reduced.h"
#include "shape_inference/string.h"
#include "shape_inference/subtype.h"
#include "shape_inference/union.h"

namespace quorva::common::shapes {

namespace {

using shape_inference::CountedShape;
using shape_inference::ShapeKind;
using TableNumberExists = std::function<bool(value::TableNumber)>;

ReducedShape reduce(const CountedShape& shape, const TableNumberExists& exists);

ReducedShape reduce_object(
    const shape_inference::ObjectShape<shape_inference::ProdConfig, uint64_t>& object,
    const TableNumberExists& exists) {
  ReducedShape::Fields fields;
  for (const auto& [name, field] : object.fields) {
    fields.emplace(name.as_field_name(),
                   ReducedField{field.optional, reduce(field.value_shape, exists)});
  }
  return ReducedShape::object(std::move(fields));
}

// Folds a union's members into at most one object, at most one float and the distinct
// reductions of everything else.
ReducedShape reduce_union(const std::vector<CountedShape>& members,
                          const TableNumberExists& exists) {
  struct MergedField {
    shape_inference::UnionBuilder builder;
    bool optional = false;
  };
  std::vector<ReducedShape> others;
  std::map<value::IdentifierFieldName, MergedField, std::less<>> merged;
  // The number of object values seen so far: once non-zero, a field that first appears in a
  // later object was missing from an earlier one. Counts of a valid union's members sum to the
  // union's own count, so this cannot overflow.
  uint64_t object_values = 0;
  std::optional<bool> float_special;

  for (const CountedShape& m : members) {
    if (m.kind() == ShapeKind::Object) {
      const auto& fields = m.variant().object().fields;
      for (const auto& [name, field] : fields) {
        auto it = merged.find(name);
        if (it == merged.end()) {
          it = merged.emplace(name, MergedField{}).first;
          if (object_values > 0) it->second.optional = true;
        }
        if (field.optional) it->second.optional = true;
        it->second.builder.push_in_place(field.value_shape);
      }
      // Names an earlier member had and this one lacks.
      for (auto& [name, entry] : merged) {
        if (m.variant().object().find(name.as_str()) == nullptr) entry.optional = true;
      }
      object_values += m.num_values();
      continue;
    }
    ReducedShape r = reduce(m, exists);
    if (r.kind() == ReducedShape::Kind::Float64) {
      const bool special = r.float_range().has_special_values;
      float_special = float_special.value_or(false) || special;
      continue;
    }
    auto pos = std::lower_bound(others.begin(), others.end(), r);
    if (pos == others.end() || *pos != r) others.insert(pos, std::move(r));
  }

  if (object_values > 0) {
    ReducedShape::Fields fields;
    for (auto& [name, entry] : merged) {
      CountedShape built = std::move(entry.builder).build();
      fields.emplace(name.as_field_name(), ReducedField{entry.optional, reduce(built, exists)});
    }
    others.push_back(ReducedShape::object(std::move(fields)));
  }
  if (float_special) others.push_back(ReducedShape::float64({*float_special}));

  if (others.empty()) return ReducedShape::never();
  if (others.size() == 1) return std::move(others.front());
  return ReducedShape::union_of(std::move(others));
}

ReducedShape id_or_string(value::TableNumber table, const TableNumberExists& exists) {
  return exists(table) ? ReducedShape::id(table) : ReducedShape::string();
}

ReducedShape reduce(const CountedShape& shape, const TableNumberExists& exists) {
  const auto& v = shape.variant();
  switch (shape.kind()) {
    case ShapeKind::Never:
      return ReducedShape::never();
    case ShapeKind::Null:
      return ReducedShape::null();
    case ShapeKind::Int64:
      return ReducedShape::int64();
    case ShapeKind::NormalFloat64:
      return ReducedShape::float64({false});
    case ShapeKind::NegativeInf:
    case ShapeKind::PositiveInf:
    case ShapeKind::NegativeZero:
    case ShapeKind::NaN:
    case ShapeKind::Float64:
      return ReducedShape::float64({true});
    case ShapeKind::Boolean:
      return ReducedShape::boolean();
    case ShapeKind::StringLiteral: {
      // Identifier-like ids are inferred as literals; show them as ids of tables that exist.
      std::optional<value::TableNumber> table =
          shape_inference::decode_id_table(v.literal().as_str());
      if (table) return id_or_string(*table, exists);
      return ReducedShape::string();
    }
    case ShapeKind::Id:
      return id_or_string(v.table_number(), exists);
    case ShapeKind::FieldName:
    case ShapeKind::String:
      return ReducedShape::string();
    case ShapeKind::Bytes:
      return ReducedShape::bytes();
    case ShapeKind::Array:
      return ReducedShape::array(reduce(v.array().element, exists));
    case ShapeKind::Object:
      return reduce_object(v.object(), exists);
    case ShapeKind::Record: {
      const auto& record = v.record();
      const bool optional =
          shape_inference::is_string_subtype_with_string_literal(record.field.variant());
      return ReducedShape::record(reduce(record.field, exists),
                                  ReducedField{optional, reduce(record.value, exists)});
    }
    case ShapeKind::Union:
      return reduce_union(v.union_shape().variants, exists);
    case ShapeKind::Unknown:
      return ReducedShape::unknown();
  }
  return ReducedShape::unknown();
}

}  // namespace

ReducedShape ReducedShape::from_type(const shape_inference::CountedShape& shape,
                                     const std::function<bool(value::TableNumber)>& exists) {
  return reduce(shape, exists);
}

}  // namespace quorva::common::shapes
