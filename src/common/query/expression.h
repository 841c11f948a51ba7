#pragma once
// Filter expressions: the tree a query's `filter` callback turns into, evaluated once per document
// the query engine reads.
//
// Seventeen kinds, in a fixed order that the JSON form (common/query_json) shares by name and
// position:
//   Eq Neq Lt Lte Gt Gte        two operands, yield a Boolean
//   Add Sub Mul Div Mod         two operands, yield an Int64 or a Float64
//   Neg                         one operand, Int64 or Float64
//   And Or                      a list of operands (possibly empty), Boolean
//   Not                         one operand, Boolean
//   Field                       a field path: the document's value there, or undefined
//   Literal                     a value or undefined
// An expression owns its operands; copying it copies the whole tree.
//
// Evaluation (`eval`) reads the document only. Operands run left to right (list members first to
// last) and the first error ends the evaluation. Every failure is a developer error: BadRequest
// with the tag "EvalError".
//   - Comparisons use the value order, with undefined below every value and equal to itself;
//     values of different kinds compare by kind (every Int64 is below every Float64).
//   - Arithmetic on two Int64s is checked 64-bit arithmetic: overflow, division or remainder by
//     zero, and MIN / -1 or MIN % -1 fail. On two Float64s it is IEEE arithmetic (fmod for Mod;
//     dividing by zero gives an infinity or NaN). Any other pair of kinds fails: Int64 and Float64
//     never convert into each other.
//   - And / Or short-circuit and need Boolean members; Not needs a Boolean.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/types/maybe_value.h"
#include "value/field_name.h"
#include "value/value.h"

namespace quorva::common::query {

using types::MaybeValue;

enum class ExpressionKind : uint8_t {
  Eq,
  Neq,
  Lt,
  Lte,
  Gt,
  Gte,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Neg,
  And,
  Or,
  Not,
  Field,
  Literal,
};
inline constexpr size_t kExpressionKindCount = 17;

// "Eq", "Neq", ..., "Literal".
std::string_view expression_kind_name(ExpressionKind kind);
// Eq to Mod.
constexpr bool is_binary_kind(ExpressionKind kind) { return kind <= ExpressionKind::Mod; }
// Neg and Not.
constexpr bool is_unary_kind(ExpressionKind kind) {
  return kind == ExpressionKind::Neg || kind == ExpressionKind::Not;
}
// And and Or.
constexpr bool is_list_kind(ExpressionKind kind) {
  return kind == ExpressionKind::And || kind == ExpressionKind::Or;
}

class Expression {
 public:
  // `kind` must be one of Eq to Mod (checked; a wrong kind is a programming error).
  static Expression binary(ExpressionKind kind, Expression left, Expression right);
  // `kind` must be Neg or Not.
  static Expression unary(ExpressionKind kind, Expression operand);
  // `kind` must be And or Or.
  static Expression list(ExpressionKind kind, std::vector<Expression> operands);
  static Expression field(value::FieldPath path);
  static Expression literal(MaybeValue value);

  static Expression eq(Expression l, Expression r) {
    return binary(ExpressionKind::Eq, std::move(l), std::move(r));
  }
  static Expression neq(Expression l, Expression r) {
    return binary(ExpressionKind::Neq, std::move(l), std::move(r));
  }
  static Expression lt(Expression l, Expression r) {
    return binary(ExpressionKind::Lt, std::move(l), std::move(r));
  }
  static Expression lte(Expression l, Expression r) {
    return binary(ExpressionKind::Lte, std::move(l), std::move(r));
  }
  static Expression gt(Expression l, Expression r) {
    return binary(ExpressionKind::Gt, std::move(l), std::move(r));
  }
  static Expression gte(Expression l, Expression r) {
    return binary(ExpressionKind::Gte, std::move(l), std::move(r));
  }
  static Expression add(Expression l, Expression r) {
    return binary(ExpressionKind::Add, std::move(l), std::move(r));
  }
  static Expression sub(Expression l, Expression r) {
    return binary(ExpressionKind::Sub, std::move(l), std::move(r));
  }
  static Expression mul(Expression l, Expression r) {
    return binary(ExpressionKind::Mul, std::move(l), std::move(r));
  }
  static Expression div(Expression l, Expression r) {
    return binary(ExpressionKind::Div, std::move(l), std::move(r));
  }
  static Expression mod(Expression l, Expression r) {
    return binary(ExpressionKind::Mod, std::move(l), std::move(r));
  }
  static Expression neg(Expression e) { return unary(ExpressionKind::Neg, std::move(e)); }
  static Expression not_(Expression e) { return unary(ExpressionKind::Not, std::move(e)); }
  static Expression and_(std::vector<Expression> es) {
    return list(ExpressionKind::And, std::move(es));
  }
  static Expression or_(std::vector<Expression> es) {
    return list(ExpressionKind::Or, std::move(es));
  }

  ExpressionKind kind() const noexcept { return kind_; }

  // Operands: two for Eq to Mod (left, right), one for Neg and Not, any number for And and Or,
  // none for Field and Literal.
  const std::vector<Expression>& operands() const noexcept { return operands_; }
  std::vector<Expression> into_operands() && noexcept { return std::move(operands_); }
  const Expression& left() const noexcept { return operands_[0]; }
  const Expression& right() const noexcept { return operands_[1]; }
  const Expression& operand() const noexcept { return operands_[0]; }
  // The path of a Field; null for other kinds.
  const value::FieldPath* field_path() const noexcept { return field_ ? &*field_ : nullptr; }
  // The value of a Literal (undefined for other kinds too).
  const MaybeValue& literal_value() const noexcept { return literal_; }
  MaybeValue into_literal_value() && noexcept { return std::move(literal_); }
  std::optional<value::FieldPath> into_field_path() && noexcept { return std::move(field_); }

  // Evaluates against a document (its object value). Throws BadRequest "EvalError".
  MaybeValue eval(const value::QuorvaObject& document) const;

  // Levels of nesting: 1 for a Field or Literal (or an empty And / Or), one more than the
  // deepest operand otherwise.
  size_t depth() const;

  // Developer form, e.g. Eq(Field("a.b"), Literal(Int64(1))).
  std::string debug_string() const;

  friend bool operator==(const Expression& a, const Expression& b);

 private:
  explicit Expression(ExpressionKind kind) noexcept : kind_(kind) {}

  ExpressionKind kind_;
  std::vector<Expression> operands_;
  std::optional<value::FieldPath> field_;
  MaybeValue literal_;
};

std::ostream& operator<<(std::ostream& os, const Expression& e);

}  // namespace quorva::common::query
