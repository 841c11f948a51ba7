#pragma once
// How a string is described: as a literal (identifier-like texts), as a document id of a table,
// as a field name, or as any string.
#include <optional>
#include <string_view>

#include "shape_inference/shape.h"
#include "value/table_name.h"

namespace quorva::shape_inference {

struct StringClass {
  ShapeKind kind;  // StringLiteral, Id, FieldName or String
  std::optional<value::TableNumber> table;
};

// The classification, tried in order: a valid literal; a canonical public document id; a text
// that passes the field-name rule; any other text.
template <class C>
StringClass classify_string(std::string_view text);

// The table number of a canonical public document id text, if it is one.
std::optional<value::TableNumber> decode_id_table(std::string_view text);
// Whether the text passes the field-name rule.
bool parses_as_field_name(std::string_view text);

template <class C>
StringClass classify_string(std::string_view text) {
  if (C::is_valid_string_literal(text)) return {ShapeKind::StringLiteral, std::nullopt};
  if (auto t = decode_id_table(text)) return {ShapeKind::Id, t};
  if (parses_as_field_name(text)) return {ShapeKind::FieldName, std::nullopt};
  return {ShapeKind::String, std::nullopt};
}

// `StringLiteralShape::shape_of`: the variant describing one string.
template <class C, class N>
ShapeEnum<C, N> string_shape_of(std::string_view text) {
  StringClass c = classify_string<C>(text);
  switch (c.kind) {
    case ShapeKind::StringLiteral:
      return ShapeEnum<C, N>::string_literal({value::QuorvaString::try_from(text)});
    case ShapeKind::Id:
      return ShapeEnum<C, N>::id(*c.table);
    default:
      return ShapeEnum<C, N>::of(c.kind);
  }
}
// The same for a string value, sharing its storage for a literal.
template <class C, class N>
ShapeEnum<C, N> string_shape_of(const value::QuorvaString& s) {
  StringClass c = classify_string<C>(s.as_str());
  switch (c.kind) {
    case ShapeKind::StringLiteral:
      return ShapeEnum<C, N>::string_literal({s});
    case ShapeKind::Id:
      return ShapeEnum<C, N>::id(*c.table);
    default:
      return ShapeEnum<C, N>::of(c.kind);
  }
}

}  // namespace quorva::shape_inference
