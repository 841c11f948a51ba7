#include "shape_inference/json.h"

#include <unordered_set>

#include <fmt/format.h>

#include "base/json/record.h"
#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "shape_inference/string.h"
#include "shape_inference/subtype.h"
#include "shape_inference/union.h"

namespace quorva::shape_inference {

// ---------------------------------------------------------------------------------------------
// Writing

json::Value to_json(const CountedShape& shape) {
  json::Object variant;
  const auto& e = shape.variant();
  variant.push_back("kind", std::string(kind_name(e.kind())));
  switch (e.kind()) {
    case ShapeKind::StringLiteral:
      variant.push_back("literal", e.literal().to_string());
      break;
    case ShapeKind::Id:
      variant.push_back("tableNumber", e.table_number().value());
      break;
    case ShapeKind::Array:
      variant.push_back("elementType", to_json(e.array().element));
      break;
    case ShapeKind::Object: {
      json::Array fields;
      fields.reserve(e.object().fields.size());
      for (const auto& [name, f] : e.object().fields) {
        json::Object type;
        type.push_back("type", to_json(f.value_shape));
        type.push_back("optional", f.optional);
        json::Object pair;
        pair.push_back("fieldName", name.to_string());
        pair.push_back("type", std::move(type));
        fields.push_back(std::move(pair));
      }
      variant.push_back("fields", std::move(fields));
      break;
    }
    case ShapeKind::Record:
      variant.push_back("fieldType", to_json(e.record().field));
      variant.push_back("valueType", to_json(e.record().value));
      break;
    case ShapeKind::Union: {
      json::Array types;
      for (const auto& m : e.union_shape().variants) types.push_back(to_json(m));
      variant.push_back("types", std::move(types));
      break;
    }
    default:
      break;
  }
  json::Object out;
  out.push_back("numValues", shape.num_values());
  out.push_back("variant", std::move(variant));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The record reader

namespace {

constexpr std::string_view kKindNames[kShapeKindCount] = {
    "Never",         "Null", "Int64",     "NegativeInf", "PositiveInf", "NegativeZero", "NaN",
    "NormalFloat64", "Float64", "Boolean", "StringLiteral", "Id",        "FieldName",    "String",
    "Bytes",         "Array", "Object",   "Record",      "Union",       "Unknown"};

// The members of a record object, checked for repeated keys, looked up by name.
class Members {
 public:
  Members(const json::Value& v, std::string_view expected) {
    if (!v.is_object()) json::fail_data(json::invalid_type(json::describe(v), expected));
    object_ = &v.as_object();
    std::unordered_set<std::string_view> seen;
    for (const auto& member : *object_) {
      if (!seen.insert(member.key).second) json::fail_data(json::duplicate_field(member.key));
    }
  }
  const json::Value& get(std::string_view key) const {
    const json::Value* v = object_->find(key);
    if (!v) json::fail_data(json::missing_field(key));
    return *v;
  }

 private:
  const json::Object* object_;
};

uint64_t read_u64(const json::Value& v, uint64_t max, std::string_view expected) {
  if (!v.is_number()) json::fail_data(json::invalid_type(json::describe(v), expected));
  const json::Number& n = v.as_number();
  if (n.kind() == json::NumberKind::kFloat) {
    json::fail_data(json::invalid_type(json::describe(v), expected));
  }
  auto u = n.as_u64();
  if (!u || *u > max) json::fail_data(json::invalid_value(json::describe(v), expected));
  return *u;
}

const std::string& read_string(const json::Value& v) {
  if (!v.is_string()) json::fail_data(json::invalid_type(json::describe(v), "a string"));
  return v.as_string();
}

const json::Array& read_array(const json::Value& v) {
  if (!v.is_array()) json::fail_data(json::invalid_type(json::describe(v), "a sequence"));
  return v.as_array();
}

ShapeJson read_shape(const json::Value& v, size_t depth);

std::unique_ptr<ShapeJson> read_boxed(const json::Value& v, size_t depth) {
  return std::make_unique<ShapeJson>(read_shape(v, depth));
}

ShapeEnumJson read_variant(const json::Value& v, size_t depth) {
  if (!v.is_object()) {
    json::fail_data(json::invalid_type(json::describe(v), "internally tagged enum ShapeEnumJson"));
  }
  Members m(v, "internally tagged enum ShapeEnumJson");
  const json::Value& kind = m.get("kind");
  if (!kind.is_string()) {
    json::fail_data(json::invalid_type(json::describe(kind), "variant identifier"));
  }
  ShapeEnumJson out;
  bool found = false;
  for (size_t i = 0; i < kShapeKindCount; ++i) {
    if (kind.as_string() == kKindNames[i]) {
      out.kind = static_cast<ShapeKind>(i);
      found = true;
      break;
    }
  }
  if (!found) {
    json::fail_data(json::unknown_variant(
        kind.as_string(), json::expected_names(std::span<const std::string_view>(kKindNames))));
  }
  switch (out.kind) {
    case ShapeKind::StringLiteral:
      out.literal = read_string(m.get("literal"));
      break;
    case ShapeKind::Id:
      out.table_number =
          static_cast<uint32_t>(read_u64(m.get("tableNumber"), UINT32_MAX, "u32"));
      break;
    case ShapeKind::Array:
      out.element_type = read_boxed(m.get("elementType"), depth);
      break;
    case ShapeKind::Object:
      for (const auto& pair : read_array(m.get("fields"))) {
        Members p(pair, "struct FieldPair");
        FieldPair fp;
        fp.field_name = read_string(p.get("fieldName"));
        Members t(p.get("type"), "struct ObjectFieldJson");
        fp.type.type = read_boxed(t.get("type"), depth);
        const json::Value& optional = t.get("optional");
        if (!optional.is_bool()) {
          json::fail_data(json::invalid_type(json::describe(optional), "a boolean"));
        }
        fp.type.optional = optional.as_bool();
        out.fields.push_back(std::move(fp));
      }
      break;
    case ShapeKind::Record:
      out.field_type = read_boxed(m.get("fieldType"), depth);
      out.value_type = read_boxed(m.get("valueType"), depth);
      break;
    case ShapeKind::Union:
      for (const auto& t : read_array(m.get("types"))) out.types.push_back(read_shape(t, depth));
      break;
    default:
      break;
  }
  return out;
}

ShapeJson read_shape(const json::Value& v, size_t depth) {
  if (depth >= kMaxJsonDepth) {
    json::fail_data(fmt::format("shape JSON is nested more than {} levels deep", kMaxJsonDepth));
  }
  Members m(v, "struct ShapeJson");
  ShapeJson out;
  out.num_values = read_u64(m.get("numValues"), UINT64_MAX, "u64");
  out.variant = read_variant(m.get("variant"), depth + 1);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Conversion

[[noreturn]] void refuse(const std::string& why) {
  throw errors::Error(fmt::format("Invalid shape: {}", why));
}

CountedShape convert(ShapeJson json);

CountedShape convert_boxed(std::unique_ptr<ShapeJson>& json) { return convert(std::move(*json)); }

CountedEnum convert_variant(ShapeEnumJson& v, uint64_t count) {
  switch (v.kind) {
    case ShapeKind::StringLiteral: {
      auto e = string_shape_of<ProdConfig, uint64_t>(v.literal);
      if (!e.is(ShapeKind::StringLiteral)) {
        throw errors::Error("Condition failed: `matches!(t, ShapeEnum::StringLiteral(_))`");
      }
      return e;
    }
    case ShapeKind::Id:
      return CountedEnum::id(value::TableNumber::try_from(v.table_number));
    case ShapeKind::Array:
      return CountedEnum::array({convert_boxed(v.element_type)});
    case ShapeKind::Object: {
      ObjectShape<ProdConfig, uint64_t> object;
      for (auto& pair : v.fields) {
        auto name = value::IdentifierFieldName::from_str(pair.field_name);
        ObjectField<ProdConfig, uint64_t> field{convert_boxed(pair.type.type), pair.type.optional};
        auto it = std::lower_bound(object.fields.begin(), object.fields.end(), name,
                                   [](const auto& e, const auto& n) { return e.first < n; });
        if (it != object.fields.end() && it->first == name) {
          it->second = std::move(field);
        } else {
          object.fields.insert(it, {std::move(name), std::move(field)});
        }
      }
      if (object.fields.size() > ProdConfig::MAX_OBJECT_FIELDS) {
        refuse(fmt::format("object with {} fields, more than {}", object.fields.size(),
                           ProdConfig::MAX_OBJECT_FIELDS));
      }
      for (const auto& [name, f] : object.fields) {
        uint64_t n = f.value_shape.num_values();
        if (n == 0) refuse(fmt::format("field `{}` with 0 values", name.as_str()));
        if (f.optional && n >= count) {
          refuse(fmt::format("optional field `{}` with {} values in an object of {}",
                             name.as_str(), n, count));
        }
        if (!f.optional && n != count) {
          refuse(fmt::format("required field `{}` with {} values in an object of {}",
                             name.as_str(), n, count));
        }
      }
      return make_object(std::move(object));
    }
    case ShapeKind::Record: {
      CountedShape field = convert_boxed(v.field_type);
      CountedShape value = convert_boxed(v.value_type);
      if (!is_subtype(field.variant(), CountedEnum::of(ShapeKind::FieldName))) {
        refuse(fmt::format("record key {} is not a subtype of field_name", to_text(field)));
      }
      if (field.num_values() != value.num_values()) {
        refuse(fmt::format("record key and value counts differ: {}:{} vs. {}:{}", to_text(field),
                           field.num_values(), to_text(value), value.num_values()));
      }
      return make_record<ProdConfig, uint64_t>({std::move(field), std::move(value)});
    }
    case ShapeKind::Union: {
      UnionBuilder builder;
      for (auto& t : v.types) builder.push_in_place(convert(std::move(t)));
      CountedShape built = std::move(builder).build();
      if (!built.variant().is(ShapeKind::Union)) {
        throw errors::Error(
            "Condition failed: `matches![union_shape.variant(), ShapeEnum::Union(..)]`");
      }
      return built.variant();
    }
    default:
      return CountedEnum::of(v.kind);
  }
}

CountedShape convert(ShapeJson json) {
  const ShapeKind kind = json.variant.kind;
  const uint64_t count = json.num_values;
  if (count == 0 && kind != ShapeKind::Never && kind != ShapeKind::Unknown) {
    refuse(fmt::format("{} with 0 values", kind_name(kind)));
  }
  if (count != 0 && kind == ShapeKind::Never) refuse(fmt::format("Never with {} values", count));
  return CountedShape::make(convert_variant(json.variant, count), count);
}

}  // namespace

ShapeJson ShapeJson::from_json(const json::Value& v) { return read_shape(v, 0); }

CountedShape shape_try_from(ShapeJson json) { return convert(std::move(json)); }

CountedShape shape_from_json(const json::Value& v) { return shape_try_from(ShapeJson::from_json(v)); }

}  // namespace quorva::shape_inference
