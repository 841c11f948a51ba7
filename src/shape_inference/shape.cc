#include "shape_inference/shape.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/error/error.h"
#include "shape_inference/object.h"
#include "shape_inference/pretty.h"
#include "shape_inference/string.h"
#include "shape_inference/union.h"
#include "value/id_v6.h"

namespace quorva::shape_inference {

std::string_view kind_name(ShapeKind kind) {
  static constexpr std::string_view kNames[kShapeKindCount] = {
      "Never",   "Null",          "Int64",   "NegativeInf",   "PositiveInf",
      "NegativeZero", "NaN",      "NormalFloat64", "Float64", "Boolean",
      "StringLiteral", "Id",      "FieldName", "String",      "Bytes",
      "Array",   "Object",        "Record",  "Union",         "Unknown"};
  return kNames[static_cast<size_t>(kind)];
}

void count_overflow(uint64_t a, uint64_t b) {
  throw errors::Error(fmt::format("shape count overflow: {} + {}", a, b));
}

namespace {

ShapeKind float_kind(double x) {
  if (std::isnan(x)) return ShapeKind::NaN;
  if (std::isinf(x)) return x > 0 ? ShapeKind::PositiveInf : ShapeKind::NegativeInf;
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  if (bits == 0x8000000000000000ULL) return ShapeKind::NegativeZero;
  return ShapeKind::NormalFloat64;
}

// Whether the shape of string `text` (a literal, an id, a field name or any string) is a subtype
// of the string variant `e`, tested against `e` directly rather than by classifying the text
// first: every literal and every id text also passes the field-name rule, and an id literal
// decodes like an id, so each target needs at most one test of the text.
bool string_fits(std::string_view text, const CountedEnum& e) {
  switch (e.kind()) {
    case ShapeKind::String:
      return true;
    case ShapeKind::FieldName:
      return parses_as_field_name(text);
    case ShapeKind::StringLiteral:
      return e.literal().as_str() == text && ProdConfig::is_valid_string_literal(text);
    case ShapeKind::Id: {
      auto t = decode_id_table(text);
      return t && *t == e.table_number();
    }
    default:
      return false;
  }
}

bool is_scalar(const value::QuorvaValue& v) {
  return v.kind() != value::Kind::Array && v.kind() != value::Kind::Object;
}

// Whether the shape of the scalar (not an array or object) `v` is a subtype of the variant `e`,
// which is no union and no `Unknown`.
bool scalar_fits(const value::QuorvaValue& v, const CountedEnum& e) {
  const ShapeKind k = e.kind();
  switch (v.kind()) {
    case value::Kind::Null:
      return k == ShapeKind::Null;
    case value::Kind::Int64:
      return k == ShapeKind::Int64;
    case value::Kind::Boolean:
      return k == ShapeKind::Boolean;
    case value::Kind::Bytes:
      return k == ShapeKind::Bytes;
    case value::Kind::Float64:
      return k == ShapeKind::Float64 || k == float_kind(*v.as_float64());
    case value::Kind::String:
      return string_fits(v.as_string()->as_str(), e);
    default:
      return false;
  }
}

// Whether the scalar `v` can be removed from the variant `e` (no union, no `Unknown`): its kind's
// variant, the float variant of its value or `Float64`, the equal literal, an id of the table,
// a field name or any string.
bool scalar_accepts(const value::QuorvaValue& v, const CountedEnum& e) {
  const ShapeKind k = e.kind();
  switch (v.kind()) {
    case value::Kind::Null:
      return k == ShapeKind::Null;
    case value::Kind::Int64:
      return k == ShapeKind::Int64;
    case value::Kind::Boolean:
      return k == ShapeKind::Boolean;
    case value::Kind::Bytes:
      return k == ShapeKind::Bytes;
    case value::Kind::Float64:
      return k == ShapeKind::Float64 || k == float_kind(*v.as_float64());
    case value::Kind::String: {
      std::string_view s = v.as_string()->as_str();
      switch (k) {
        case ShapeKind::StringLiteral:
          return e.literal().as_str() == s;
        case ShapeKind::Id: {
          auto t = decode_id_table(s);
          return t && *t == e.table_number();
        }
        case ShapeKind::FieldName:
          return parses_as_field_name(s);
        case ShapeKind::String:
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// Appends a field; the entry is built in place but for the shape, which is moved in.
void add_field(ObjectShape<ProdConfig, uint64_t>& object, const value::IdentifierFieldName& name,
               CountedShape shape, bool optional) {
  object.fields.emplace_back(name, ObjectField<ProdConfig, uint64_t>{std::move(shape), optional});
}

CountedEnum variant_of(const value::QuorvaValue& v);

CountedEnum variant_of_array(const value::QuorvaArray& a) {
  UnionBuilder elements;
  for (const auto& e : a) elements.push_in_place(CountedShape::make(variant_of(e), 1));
  return CountedEnum::array({std::move(elements).build()});
}

CountedEnum variant_of(const value::QuorvaValue& v) {
  switch (v.kind()) {
    case value::Kind::Null:
      return CountedEnum::of(ShapeKind::Null);
    case value::Kind::Int64:
      return CountedEnum::of(ShapeKind::Int64);
    case value::Kind::Float64:
      return CountedEnum::of(float_kind(*v.as_float64()));
    case value::Kind::Boolean:
      return CountedEnum::of(ShapeKind::Boolean);
    case value::Kind::String:
      return string_shape_of<ProdConfig, uint64_t>(*v.as_string());
    case value::Kind::Bytes:
      return CountedEnum::of(ShapeKind::Bytes);
    case value::Kind::Array:
      return variant_of_array(*v.as_array());
    case value::Kind::Object:
      return object_shape_of(*v.as_object());
  }
  QUORVA_PANIC("unknown value kind");
}

}  // namespace

CountedEnum object_shape_of(const value::QuorvaObject& object) {
  bool as_object = object.len() <= ProdConfig::MAX_OBJECT_FIELDS;
  if (as_object) {
    for (const auto& [name, v] : object) {
      if (!ProdConfig::is_valid_string_literal(name.as_str())) {
        as_object = false;
        break;
      }
    }
  }
  if (as_object) {
    ObjectShape<ProdConfig, uint64_t> shape;
    shape.fields.reserve(object.len());
    for (const auto& [name, v] : object) {
      shape.fields.push_back(
          {value::IdentifierFieldName::try_from(name), {CountedShape::make(variant_of(v), 1), false}});
    }
    return make_object(std::move(shape));
  }
  UnionBuilder keys, values;
  for (const auto& [name, v] : object) {
    keys.push_in_place(CountedShape::make(string_shape_of<ProdConfig, uint64_t>(name.as_str()), 1));
    values.push_in_place(CountedShape::make(variant_of(v), 1));
  }
  return make_record<ProdConfig, uint64_t>({std::move(keys).build(), std::move(values).build()});
}

CountedShape shape_of(const value::QuorvaValue& v) { return CountedShape::make(variant_of(v), 1); }

namespace {

// `merge_if_subtype(shape_of(v), s)` without building the value's shape where that can be
// avoided: scalars, strings and objects of up to 64 identifier fields are matched against `s`
// directly; arrays and map-like objects build their shape (its element and key unions can
// contract) and merge it.
std::optional<CountedShape> merge_value(const value::QuorvaValue& v, const CountedShape& s);

std::optional<CountedShape> merge_into_union(const value::QuorvaValue* v,
                                            const value::QuorvaObject* o, const CountedShape& s);

std::optional<CountedShape> merge_object(const value::QuorvaObject& o, const CountedShape& s) {
  const ShapeKind k = s.kind();
  if (k == ShapeKind::Unknown) return CountedShape::make(s.variant(), add_counts(s.num_values(), 1));
  if (k == ShapeKind::Union) return merge_into_union(nullptr, &o, s);
  if (k != ShapeKind::Object) return merge_if_subtype(CountedShape::make(object_shape_of(o), 1), s);
  // An object shape has at most 64 fields, all identifiers: a value whose fields all match is an
  // identifier object itself, and one with any other field fits neither as object nor as record
  // (a record is never a subtype of an object), so no classification is needed first.
  const auto& f = s.variant().object().fields;
  ObjectShape<ProdConfig, uint64_t> out;
  out.fields.reserve(f.size());
  auto it = o.begin();
  size_t j = 0;
  while (it != o.end() || j < f.size()) {
    int c = it == o.end()   ? 1
            : j == f.size() ? -1
                            : compare_names(it->first.as_str(), f[j].first.as_str());
    if (c < 0) return std::nullopt;  // a field the shape lacks
    if (c > 0) {
      if (!f[j].second.optional) return std::nullopt;  // a required field the value lacks
      out.fields.push_back(f[j]);
      ++j;
      continue;
    }
    const CountedShape& fs = f[j].second.value_shape;
    if (is_scalar(it->second) && fs.kind() != ShapeKind::Union && fs.kind() != ShapeKind::Unknown) {
      // The common field: the same variant, one more value.
      if (!scalar_fits(it->second, fs.variant())) return std::nullopt;
      add_field(out, f[j].first,
                CountedShape::make(fs.variant(), add_counts(fs.num_values(), 1)),
                f[j].second.optional);
    } else {
      auto r = merge_value(it->second, fs);
      if (!r) return std::nullopt;
      add_field(out, f[j].first, std::move(*r), f[j].second.optional);
    }
    ++it;
    ++j;
  }
  return CountedShape::make(make_object(std::move(out)), add_counts(s.num_values(), 1));
}

std::optional<CountedShape> merge_into_union(const value::QuorvaValue* v,
                                            const value::QuorvaObject* o, const CountedShape& s) {
  const auto& u = s.variant().union_shape();
  for (size_t i = 0; i < u.variants.size(); ++i) {
    auto r = o ? merge_object(*o, u.variants[i]) : merge_value(*v, u.variants[i]);
    if (!r) continue;
    return UnionBuilder::rebuild_with(u, i, std::move(*r));
  }
  return std::nullopt;
}

// Whether merging an array's shape equals merging its elements one by one: true when the
// element union would hold each distinct element shape as a member of its own (no two of them
// merge or overlap, and there are too few to contract). Distinct scalars and distinct literals
// qualify; strings of the other classes qualify only when they all have one shape.
bool elements_merge_one_by_one(const value::QuorvaArray& a) {
  if (a.len() > ProdConfig::MAX_UNION_LENGTH) return false;
  std::optional<StringClass> other_strings;
  for (const auto& e : a) {
    switch (e.kind()) {
      case value::Kind::Array:
      case value::Kind::Object:
        return false;
      case value::Kind::String: {
        StringClass c = classify_string<ProdConfig>(e.as_string()->as_str());
        if (c.kind == ShapeKind::StringLiteral) break;
        if (other_strings && (other_strings->kind != c.kind || other_strings->table != c.table)) {
          return false;
        }
        other_strings = c;
        break;
      }
      default:
        break;
    }
  }
  if (!other_strings) return true;
  // A literal would merge into a field name, id or string element.
  for (const auto& e : a) {
    if (e.kind() == value::Kind::String &&
        ProdConfig::is_valid_string_literal(e.as_string()->as_str())) {
      return false;
    }
  }
  return true;
}

// An array's shape merged into the array shape `s`, element by element. Each element lands in
// the one member of the element shape that accepts it, so the replacements are made in one
// builder and the union built once.
std::optional<CountedShape> merge_elements(const value::QuorvaArray& a, const CountedShape& s) {
  const CountedShape& element = s.variant().array().element;
  std::optional<CountedShape> merged;
  if (element.kind() == ShapeKind::Union && !a.is_empty()) {
    UnionBuilder builder = UnionBuilder::from_union(element.variant().union_shape());
    for (const auto& e : a) {
      bool found = false;
      for (size_t i = 0; i < builder.members().size(); ++i) {
        auto r = merge_value(e, builder.members()[i]);
        if (!r) continue;
        builder.replace_at(i, std::move(*r));
        found = true;
        break;
      }
      if (!found) return std::nullopt;
    }
    merged = std::move(builder).build();
  } else {
    CountedShape acc = element;
    for (const auto& e : a) {
      auto r = merge_value(e, acc);
      if (!r) return std::nullopt;
      acc = std::move(*r);
    }
    merged = std::move(acc);
  }
  return CountedShape::make(CountedEnum::array({std::move(*merged)}), add_counts(s.num_values(), 1));
}

std::optional<CountedShape> merge_value(const value::QuorvaValue& v, const CountedShape& s) {
  const ShapeKind k = s.kind();
  if (k == ShapeKind::Unknown) return CountedShape::make(s.variant(), add_counts(s.num_values(), 1));
  if (k == ShapeKind::Union) return merge_into_union(&v, nullptr, s);
  bool fits = false;
  switch (v.kind()) {
    case value::Kind::Object:
      return merge_object(*v.as_object(), s);
    case value::Kind::Array:
      if (k == ShapeKind::Array && elements_merge_one_by_one(*v.as_array())) {
        return merge_elements(*v.as_array(), s);
      }
      return merge_if_subtype(shape_of(v), s);
    case value::Kind::Null:
    case value::Kind::Int64:
    case value::Kind::Boolean:
    case value::Kind::Bytes:
    case value::Kind::Float64:
    case value::Kind::String:
      fits = scalar_fits(v, s.variant());
      break;
  }
  if (!fits) return std::nullopt;
  return CountedShape::make(s.variant(), add_counts(s.num_values(), 1));
}

}  // namespace

CountedShape insert(const CountedShape& shape, const value::QuorvaObject& document) {
  // The document usually fits a member of the table's shape: merge it in place of that member,
  // which is what pushing its shape into a builder seeded with the members does.
  if (shape.num_values() != 0) {
    if (auto r = merge_object(document, shape)) return std::move(*r);
  }
  UnionBuilder builder;
  if (shape.kind() == ShapeKind::Union) {
    builder = UnionBuilder::from_union(shape.variant().union_shape());
  } else {
    builder.push_in_place(shape);
  }
  builder.push_in_place(CountedShape::make(object_shape_of(document), 1));
  return std::move(builder).build();
}

CountedShape remove(const CountedShape& shape, const value::QuorvaObject& document) {
  if (auto r = remove_object(shape, document)) return std::move(*r);
  std::string id = "<none>";
  if (const auto* v = document.get("_id")) id = v->debug_string();
  throw errors::Error(fmt::format("Object with shape {} and id {} not in {}",
                                  to_text(object_shape_of(document)), id, to_text(shape)));
}

namespace {

// The union step of removal: the first member that accepts the value is replaced by what is left.
template <class Remove>
std::optional<CountedShape> remove_from_union(const CountedShape& shape, Remove remove_one) {
  const auto& u = shape.variant().union_shape();
  for (size_t i = 0; i < u.variants.size(); ++i) {
    const CountedShape& m = u.variants[i];
    auto r = remove_one(m);
    if (!r) continue;
    if (r->num_values() == 0 || (is_payloadless(m.kind()) || m.kind() == ShapeKind::StringLiteral ||
                                 m.kind() == ShapeKind::Id)) {
      // Without payload shapes the structure cannot change: only the count went down.
      return UnionBuilder::rebuild_with(u, i, std::move(*r));
    }
    UnionBuilder builder = UnionBuilder::from_union(u);
    QUORVA_CHECK(builder.remove(m), "assertion failed: builder.remove(union_type)");
    builder.push_in_place(std::move(*r));
    return std::move(builder).build();
  }
  return std::nullopt;
}

CountedShape decremented(const CountedEnum& variant, uint64_t count) {
  uint64_t n = count - 1;
  if (n == 0) return CountedShape();
  return CountedShape::make(variant, n);
}
CountedShape decremented(CountedEnum&& variant, uint64_t count) {
  uint64_t n = count - 1;
  if (n == 0) return CountedShape();
  return CountedShape::make(std::move(variant), n);
}

}  // namespace

std::optional<CountedShape> remove_value(const CountedShape& shape, const value::QuorvaValue& v) {
  if (shape.num_values() == 0) return std::nullopt;
  if (const auto* o = v.as_object()) return remove_object(shape, *o);
  const ShapeKind k = shape.kind();
  if (k == ShapeKind::Union) {
    return remove_from_union(shape, [&](const CountedShape& m) { return remove_value(m, v); });
  }
  if (k == ShapeKind::Unknown) return decremented(shape.variant(), shape.num_values());
  bool accepts = false;
  switch (v.kind()) {
    case value::Kind::Null:
    case value::Kind::Int64:
    case value::Kind::Boolean:
    case value::Kind::Bytes:
    case value::Kind::Float64:
    case value::Kind::String:
      accepts = scalar_accepts(v, shape.variant());
      break;
    case value::Kind::Array: {
      if (k != ShapeKind::Array) break;
      const CountedShape& from = shape.variant().array().element;
      if (from.kind() == ShapeKind::Union && !v.as_array()->is_empty()) {
        // Element by element, each removal replaces one member of the union: make them all in
        // one builder and build the union once.
        UnionBuilder builder = UnionBuilder::from_union(from.variant().union_shape());
        for (const auto& e : *v.as_array()) {
          bool removed = false;
          for (size_t i = 0; i < builder.members().size(); ++i) {
            auto r = remove_value(builder.members()[i], e);
            if (!r) continue;
            CountedShape old = builder.members()[i];
            if (r->num_values() == 0 || is_payloadless(old.kind()) ||
                old.kind() == ShapeKind::StringLiteral || old.kind() == ShapeKind::Id) {
              builder.replace_at(i, std::move(*r));
            } else {
              QUORVA_CHECK(builder.remove(old), "assertion failed: builder.remove(union_type)");
              builder.push_in_place(std::move(*r));
            }
            removed = true;
            break;
          }
          if (!removed) return std::nullopt;
        }
        return decremented(CountedEnum::array({std::move(builder).build()}), shape.num_values());
      }
      CountedShape element = from;
      for (const auto& e : *v.as_array()) {
        auto r = remove_value(element, e);
        if (!r) return std::nullopt;
        element = std::move(*r);
      }
      return decremented(CountedEnum::array({std::move(element)}), shape.num_values());
    }
    case value::Kind::Object:
      break;  // handled above
  }
  if (!accepts) return std::nullopt;
  return decremented(shape.variant(), shape.num_values());
}

std::optional<CountedShape> remove_object(const CountedShape& shape, const value::QuorvaObject& o) {
  if (shape.num_values() == 0) return std::nullopt;
  const uint64_t n = shape.num_values() - 1;
  switch (shape.kind()) {
    case ShapeKind::Object: {
      const auto& f = shape.variant().object().fields;
      ObjectShape<ProdConfig, uint64_t> g;
      g.fields.reserve(f.size());
      auto it = o.begin();
      size_t j = 0;
      while (it != o.end() || j < f.size()) {
        int c = it == o.end()   ? 1
                : j == f.size() ? -1
                                : compare_names(it->first.as_str(), f[j].first.as_str());
        if (c < 0) return std::nullopt;  // a field the shape lacks
        if (c > 0) {
          if (!f[j].second.optional) return std::nullopt;  // a required field is missing
          const auto& s = f[j].second.value_shape;
          add_field(g, f[j].first, s, s.num_values() != n);
          ++j;
          continue;
        }
        const CountedShape& fs = f[j].second.value_shape;
        if (is_scalar(it->second) && fs.num_values() != 0 && fs.kind() != ShapeKind::Union &&
            fs.kind() != ShapeKind::Unknown) {
          // The common field: the same variant, one value fewer.
          if (!scalar_accepts(it->second, fs.variant())) return std::nullopt;
          if (fs.num_values() != 1) {
            add_field(g, f[j].first, CountedShape::make(fs.variant(), fs.num_values() - 1),
                      f[j].second.optional);
          }
        } else {
          auto r = remove_value(fs, it->second);
          if (!r) return std::nullopt;
          if (r->num_values() != 0) {
            add_field(g, f[j].first, std::move(*r), f[j].second.optional);
          }
        }
        ++it;
        ++j;
      }
      auto variant = make_object(std::move(g));
      if (n == 0) return CountedShape();
      return CountedShape::make(std::move(variant), n);
    }
    case ShapeKind::Record: {
      CountedShape fs = shape.variant().record().field;
      CountedShape vs = shape.variant().record().value;
      for (const auto& [name, v] : o) {
        auto k = remove_value(fs, value::QuorvaValue::from_field_name(name));
        if (!k) return std::nullopt;
        auto r = remove_value(vs, v);
        if (!r) return std::nullopt;
        fs = std::move(*k);
        vs = std::move(*r);
      }
      auto variant = make_record<ProdConfig, uint64_t>({std::move(fs), std::move(vs)});
      if (n == 0) return CountedShape();
      return CountedShape::make(std::move(variant), n);
    }
    case ShapeKind::Union:
      return remove_from_union(shape, [&](const CountedShape& m) { return remove_object(m, o); });
    case ShapeKind::Unknown:
      return decremented(shape.variant(), shape.num_values());
    default:
      return std::nullopt;
  }
}

}  // namespace quorva::shape_inference
