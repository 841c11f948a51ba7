#pragma once
// Subtyping, overlap and merging of shapes.
//
// - `is_subtype(a, b)`: every value `a` describes is described by `b`. Decided on the variants
//   alone (counts play no part), so it serves counted and uncounted shapes alike.
// - `may_overlap(a, b)`: a cheap, conservative test whether two shapes could describe a common
//   value; it never looks into field values or elements.
// - `merge_if_subtype(a, b)`: when `a` is a subtype of `b`, `b`'s structure with `a`'s counts
//   added in at every level; otherwise nothing.
#include <optional>

#include "shape_inference/shape.h"
#include "shape_inference/string.h"

namespace quorva::shape_inference {

template <class C, class N>
bool is_subtype(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b);

namespace detail {

template <class C, class N>
bool object_subtype_of_object(const ObjectShape<C, N>& a, const ObjectShape<C, N>& b) {
  // Both field lists are sorted by name: walk them together.
  size_t i = 0, j = 0;
  const auto& fa = a.fields;
  const auto& fb = b.fields;
  while (i < fa.size() || j < fb.size()) {
    int c = i == fa.size() ? 1 : j == fb.size() ? -1 : compare_names(fa[i].first.as_str(), fb[j].first.as_str());
    if (c < 0) return false;  // a field of a that b lacks: objects are closed
    if (c > 0) {
      if (!fb[j].second.optional) return false;  // a required field of b that a lacks
      ++j;
      continue;
    }
    const auto& x = fa[i].second;
    const auto& y = fb[j].second;
    if (x.optional && !y.optional) return false;
    if (!is_subtype(x.value_shape.variant(), y.value_shape.variant())) return false;
    ++i;
    ++j;
  }
  return true;
}

template <class C, class N>
bool object_subtype_of_record(const ObjectShape<C, N>& a, const RecordShape<C, N>& r) {
  for (const auto& [name, f] : a.fields) {
    if (!is_subtype(string_shape_of<C, N>(name.as_str()), r.field.variant())) return false;
    if (!is_subtype(f.value_shape.variant(), r.value.variant())) return false;
  }
  return true;
}

template <class C, class N>
bool direct_subtype(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  const ShapeKind bk = b.kind();
  switch (a.kind()) {
    case ShapeKind::Never:
      return true;
    case ShapeKind::Null:
    case ShapeKind::Int64:
    case ShapeKind::Float64:
    case ShapeKind::Boolean:
    case ShapeKind::String:
    case ShapeKind::Bytes:
      return bk == a.kind();
    case ShapeKind::NegativeInf:
    case ShapeKind::PositiveInf:
    case ShapeKind::NegativeZero:
    case ShapeKind::NaN:
    case ShapeKind::NormalFloat64:
      return bk == a.kind() || bk == ShapeKind::Float64;
    case ShapeKind::StringLiteral: {
      std::string_view lit = a.literal().as_str();
      switch (bk) {
        case ShapeKind::String:
          return true;
        case ShapeKind::StringLiteral:
          return lit == b.literal().as_str();
        case ShapeKind::FieldName:
          return parses_as_field_name(lit);
        case ShapeKind::Id: {
          auto t = decode_id_table(lit);
          return t && *t == b.table_number();
        }
        default:
          return false;
      }
    }
    case ShapeKind::Id:
      return bk == ShapeKind::FieldName || bk == ShapeKind::String ||
             (bk == ShapeKind::Id && a.table_number() == b.table_number());
    case ShapeKind::FieldName:
      return bk == ShapeKind::FieldName || bk == ShapeKind::String;
    case ShapeKind::Array:
      return bk == ShapeKind::Array &&
             is_subtype(a.array().element.variant(), b.array().element.variant());
    case ShapeKind::Object:
      if (bk == ShapeKind::Object) return object_subtype_of_object(a.object(), b.object());
      if (bk == ShapeKind::Record) return object_subtype_of_record(a.object(), b.record());
      return false;
    case ShapeKind::Record:
      return bk == ShapeKind::Record &&
             is_subtype(a.record().field.variant(), b.record().field.variant()) &&
             is_subtype(a.record().value.variant(), b.record().value.variant());
    default:
      return false;
  }
}

}  // namespace detail

template <class C, class N>
bool is_subtype(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  if (a.is(ShapeKind::Union)) {
    for (const auto& m : a.union_shape().variants) {
      if (!is_subtype(m.variant(), b)) return false;
    }
    return true;
  }
  if (b.is(ShapeKind::Unknown)) return true;
  if (detail::direct_subtype(a, b)) return true;
  if (b.is(ShapeKind::Union)) {
    for (const auto& m : b.union_shape().variants) {
      if (is_subtype(a, m.variant())) return true;
    }
  }
  return false;
}

template <class C, class N>
bool may_overlap(const ShapeEnum<C, N>& a, const ShapeEnum<C, N>& b) {
  const ShapeKind ak = a.kind(), bk = b.kind();
  if (ak == ShapeKind::Union || ak == ShapeKind::Unknown || bk == ShapeKind::Union ||
      bk == ShapeKind::Unknown) {
    return true;
  }
  if (ak == ShapeKind::Array && bk == ShapeKind::Array) return true;
  if ((ak == ShapeKind::Object || ak == ShapeKind::Record) &&
      (bk == ShapeKind::Object || bk == ShapeKind::Record)) {
    if (ak == ShapeKind::Record || bk == ShapeKind::Record) return true;
    // Every required field of each side must be a field of the other.
    const auto& x = a.object();
    const auto& y = b.object();
    for (const auto& [name, f] : x.fields) {
      if (!f.optional && !y.find(name.as_str())) return false;
    }
    for (const auto& [name, f] : y.fields) {
      if (!f.optional && !x.find(name.as_str())) return false;
    }
    return true;
  }
  return cmp(a, b) == 0;
}

// True for a string literal, and for a union with a member that is one.
template <class C, class N>
bool is_string_subtype_with_string_literal(const ShapeEnum<C, N>& s) {
  if (s.is(ShapeKind::StringLiteral)) return true;
  if (s.is(ShapeKind::Union)) {
    for (const auto& m : s.union_shape().variants) {
      if (is_string_subtype_with_string_literal(m.variant())) return true;
    }
  }
  return false;
}

// Counted shapes only (subtype.cc).
std::optional<CountedShape> merge_if_subtype(const CountedShape& a, const CountedShape& b);

}  // namespace quorva::shape_inference
