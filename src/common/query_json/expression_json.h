#pragma once
// The JSON wire form of filter expressions, as the function runtime sends them inside queries and
// vector searches.
//
// Every expression is an object with exactly one member, named by its operator key; the member's
// value is the payload:
//   "$eq" "$neq" "$lt" "$lte" "$gt" "$gte" "$add" "$sub" "$mul" "$div" "$mod"
//       an array of exactly two expressions, left first
//   "$neg" "$not"      one expression, not wrapped in an array
//   "$and" "$or"       an array of zero or more expressions
//   "$field"           a string: a dotted field path
//   "$literal"         any JSON: {"$undefined": null}, or a value in its internal JSON form
// e.g. {"$and": [{"$eq": [{"$field": "a.b"}, {"$literal": "x"}]}, {"$not": {"$field": "c"}}]}.
//
// Reading takes two steps: `JsonExpression::deserialize` checks the shape (field paths kept as
// text, literals as untouched JSON) and `into_expression` parses paths and reads literals. Writing
// (`from`, then `serialize`) cannot fail, and writes one canonical form: the query fingerprint
// hashes it. Everything works on parsed JSON trees, never on text.
//
// Shape errors are the JSON reader's data errors with its standard texts ("invalid type: {},
// expected {}", "invalid value: ...", "invalid length ...", "unknown variant ..."), without error
// metadata. Conversion errors are those of the field-path parser and the value reader, unchanged.
//
// Nesting: an expression deeper than `kMaxExpressionNesting` levels is refused while reading, with
// BadRequest "TooNestedError", so that no input can drive the recursive reader, converter or
// evaluator into exhausting the stack. The bound matches the nesting limit of document values.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "common/query/expression.h"

namespace quorva::common::query_json {

using query::Expression;
using query::ExpressionKind;

inline constexpr size_t kMaxExpressionNesting = 64;

// "$eq", "$neq", ..., "$literal" (in kind order).
std::string_view operator_key(ExpressionKind kind);

class JsonExpression {
 public:
  // Shape constructors; a kind that does not fit the shape is a programming error.
  static JsonExpression binary(ExpressionKind kind, JsonExpression left, JsonExpression right);
  static JsonExpression unary(ExpressionKind kind, JsonExpression operand);
  static JsonExpression list(ExpressionKind kind, std::vector<JsonExpression> operands);
  static JsonExpression field(std::string path_text);
  static JsonExpression literal(json::Value value);

  // Reads one expression tree; strings and sub-trees are moved out of `json`.
  static JsonExpression deserialize(json::Value json);
  // The JSON tree of this expression (one member per object, operands in order).
  json::Value serialize() &&;
  json::Value serialize() const&;

  // The JSON form of an expression: paths as their dotted text, literals in the internal JSON form
  // of `MaybeValue`.
  static JsonExpression from(Expression e);
  // Parses field paths and reads literals, depth first, left to right; the first error met is
  // thrown unchanged.
  Expression into_expression() &&;

  ExpressionKind kind() const noexcept { return kind_; }
  const std::vector<JsonExpression>& operands() const noexcept { return operands_; }
  // The path text of a Field.
  const std::string& field_text() const noexcept { return text_; }
  // The JSON of a Literal.
  const json::Value& literal_json() const noexcept { return literal_; }

  friend bool operator==(const JsonExpression&, const JsonExpression&) = default;

 private:
  explicit JsonExpression(ExpressionKind kind) noexcept : kind_(kind) {}
  static JsonExpression read(json::Value json, size_t depth);

  ExpressionKind kind_;
  std::vector<JsonExpression> operands_;
  std::string text_;
  json::Value literal_;
};

// Both steps of reading / writing.
Expression expression_from_json(json::Value json);
json::Value expression_to_json(Expression e);

}  // namespace quorva::common::query_json
