#include "common/query_json/expression_json.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error/panic.h"
#include "base/json/record.h"
#include "common/types/maybe_value.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"
#include "value/field_name.h"

namespace quorva::common::query_json {

using query::is_binary_kind;
using query::is_list_kind;
using query::is_unary_kind;

namespace {

constexpr std::array<std::string_view, query::kExpressionKindCount> kKeys = {
    "$eq",  "$neq", "$lt",  "$lte", "$gt", "$gte", "$add",   "$sub",     "$mul",
    "$div", "$mod", "$neg", "$and", "$or", "$not", "$field", "$literal",
};

const std::string& unknown_key_expected() {
  static const std::string text = json::expected_names(std::span<const std::string_view>(kKeys));
  return text;
}

std::optional<ExpressionKind> kind_of_key(std::string_view key) {
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<ExpressionKind>(i);
  }
  return std::nullopt;
}

[[noreturn]] void too_nested() {
  throw errors::into_error(errors::ErrorMetadata::bad_request(
      "TooNestedError",
      fmt::format("Filter expression is too nested (more than the maximum nesting of {} levels)",
                  kMaxExpressionNesting)));
}

void check_shape(bool ok, ExpressionKind kind) {
  QUORVA_CHECK(ok, fmt::format("wrong operand shape for expression kind {}",
                               query::expression_kind_name(kind)));
}

}  // namespace

std::string_view operator_key(ExpressionKind kind) { return kKeys[static_cast<size_t>(kind)]; }

JsonExpression JsonExpression::binary(ExpressionKind kind, JsonExpression left,
                                      JsonExpression right) {
  check_shape(is_binary_kind(kind), kind);
  JsonExpression e(kind);
  e.operands_.reserve(2);
  e.operands_.push_back(std::move(left));
  e.operands_.push_back(std::move(right));
  return e;
}

JsonExpression JsonExpression::unary(ExpressionKind kind, JsonExpression operand) {
  check_shape(is_unary_kind(kind), kind);
  JsonExpression e(kind);
  e.operands_.push_back(std::move(operand));
  return e;
}

JsonExpression JsonExpression::list(ExpressionKind kind, std::vector<JsonExpression> operands) {
  check_shape(is_list_kind(kind), kind);
  JsonExpression e(kind);
  e.operands_ = std::move(operands);
  return e;
}

JsonExpression JsonExpression::field(std::string path_text) {
  JsonExpression e(ExpressionKind::Field);
  e.text_ = std::move(path_text);
  return e;
}

JsonExpression JsonExpression::literal(json::Value value) {
  JsonExpression e(ExpressionKind::Literal);
  e.literal_ = std::move(value);
  return e;
}

JsonExpression JsonExpression::deserialize(json::Value json) { return read(std::move(json), 1); }

JsonExpression JsonExpression::read(json::Value json, size_t depth) {
  if (depth > kMaxExpressionNesting) too_nested();

  // 1. The operator key: the single member of an object, or a bare string (which has no payload).
  std::string key;
  json::Value payload;
  bool has_payload = false;
  if (json.is_object()) {
    json::Object& o = json.as_object();
    if (o.size() != 1) json::fail_data(json::invalid_value("map", "map with a single key"));
    key = std::move(o[0].key);
    payload = std::move(o[0].value);
    has_payload = true;
  } else if (json.is_string()) {
    key = std::move(json.as_string());
  } else {
    json::fail_data(json::invalid_type(json::describe(json), "string or map"));
  }

  // 2. Exactly one of the seventeen keys.
  std::optional<ExpressionKind> found = kind_of_key(key);
  if (!found) json::fail_data(json::unknown_variant(key, unknown_key_expected()));
  const ExpressionKind kind = *found;

  // 3. Every alternative carries a payload.
  if (!has_payload) {
    json::fail_data(json::invalid_type("unit variant",
                                       is_binary_kind(kind) ? "tuple variant" : "newtype variant"));
  }

  // 4. The payload by the alternative's shape.
  JsonExpression out(kind);
  if (is_binary_kind(kind)) {
    if (!payload.is_array()) {
      json::fail_data(json::invalid_type(json::describe(payload), "tuple variant"));
    }
    json::Array& elements = payload.as_array();
    std::string variant =
        fmt::format("tuple variant JsonExpression::{}", query::expression_kind_name(kind));
    if (elements.empty()) json::fail_data(json::invalid_type("unit value", variant));
    out.operands_.reserve(2);
    out.operands_.push_back(read(std::move(elements[0]), depth + 1));
    if (elements.size() == 1)
      json::fail_data(json::invalid_length(1, variant + " with 2 elements"));
    out.operands_.push_back(read(std::move(elements[1]), depth + 1));
    if (elements.size() > 2) {
      json::fail_data(json::invalid_length(elements.size(), "fewer elements in array"));
    }
  } else if (is_unary_kind(kind)) {
    out.operands_.push_back(read(std::move(payload), depth + 1));
  } else if (is_list_kind(kind)) {
    if (!payload.is_array())
      json::fail_data(json::invalid_type(json::describe(payload), "a sequence"));
    json::Array& elements = payload.as_array();
    out.operands_.reserve(elements.size());
    for (json::Value& element : elements)
      out.operands_.push_back(read(std::move(element), depth + 1));
  } else if (kind == ExpressionKind::Field) {
    if (!payload.is_string())
      json::fail_data(json::invalid_type(json::describe(payload), "a string"));
    out.text_ = std::move(payload.as_string());
  } else {
    out.literal_ = std::move(payload);
  }
  return out;
}

json::Value JsonExpression::serialize() && {
  json::Value payload;
  if (is_binary_kind(kind_) || is_list_kind(kind_)) {
    json::Array elements;
    elements.reserve(operands_.size());
    for (JsonExpression& e : operands_) elements.push_back(std::move(e).serialize());
    payload = json::Value(std::move(elements));
  } else if (is_unary_kind(kind_)) {
    payload = std::move(operands_[0]).serialize();
  } else if (kind_ == ExpressionKind::Field) {
    payload = json::Value(std::move(text_));
  } else {
    payload = std::move(literal_);
  }
  json::Object o;
  o.push_back(std::string(operator_key(kind_)), std::move(payload));
  return json::Value(std::move(o));
}

json::Value JsonExpression::serialize() const& { return JsonExpression(*this).serialize(); }

JsonExpression JsonExpression::from(Expression e) {
  const ExpressionKind kind = e.kind();
  if (kind == ExpressionKind::Field) {
    return field(e.field_path()->to_string());
  }
  if (kind == ExpressionKind::Literal) {
    return literal(e.literal_value().to_internal_json());
  }
  std::vector<Expression> operands = std::move(e).into_operands();
  JsonExpression out(kind);
  out.operands_.reserve(operands.size());
  for (Expression& operand : operands) out.operands_.push_back(from(std::move(operand)));
  return out;
}

Expression JsonExpression::into_expression() && {
  switch (kind_) {
    case ExpressionKind::Field:
      // Leading and trailing dots dropped, "Empty path {}" for nothing left, each component an
      // identifier field name.
      return Expression::field(value::FieldPath::from_str(text_));
    case ExpressionKind::Literal:
      return Expression::literal(types::MaybeValue::from_internal_json(literal_));
    default:
      break;
  }
  if (is_binary_kind(kind_)) {
    Expression left = std::move(operands_[0]).into_expression();
    Expression right = std::move(operands_[1]).into_expression();
    return Expression::binary(kind_, std::move(left), std::move(right));
  }
  if (is_unary_kind(kind_)) {
    return Expression::unary(kind_, std::move(operands_[0]).into_expression());
  }
  std::vector<Expression> operands;
  operands.reserve(operands_.size());
  for (JsonExpression& e : operands_) operands.push_back(std::move(e).into_expression());
  return Expression::list(kind_, std::move(operands));
}

Expression expression_from_json(json::Value json) {
  return JsonExpression::deserialize(std::move(json)).into_expression();
}

json::Value expression_to_json(Expression e) {
  return JsonExpression::from(std::move(e)).serialize();
}

}  // namespace quorva::common::query_json
