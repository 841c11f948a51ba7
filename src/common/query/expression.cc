#include "common/query/expression.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <ostream>
#include <string>

#include "base/error/panic.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::query {

using value::Kind;
using value::QuorvaValue;

namespace {

constexpr std::string_view kKindNames[kExpressionKindCount] = {
    "Eq",  "Neq", "Lt",  "Lte", "Gt", "Gte", "Add",   "Sub",     "Mul",
    "Div", "Mod", "Neg", "And", "Or", "Not", "Field", "Literal",
};

[[noreturn]] void eval_error(std::string message) {
  throw errors::into_error(errors::ErrorMetadata::bad_request("EvalError", std::move(message)));
}

bool compare(ExpressionKind kind, const MaybeValue& l, const MaybeValue& r) {
  auto c = l <=> r;
  switch (kind) {
    case ExpressionKind::Eq:
      return c == 0;
    case ExpressionKind::Neq:
      return c != 0;
    case ExpressionKind::Lt:
      return c < 0;
    case ExpressionKind::Lte:
      return c <= 0;
    case ExpressionKind::Gt:
      return c > 0;
    case ExpressionKind::Gte:
      return c >= 0;
    default:
      QUORVA_PANIC("not a comparison");
  }
}

std::string_view operation_word(ExpressionKind kind) {
  switch (kind) {
    case ExpressionKind::Add:
      return "add";
    case ExpressionKind::Sub:
      return "subtract";
    case ExpressionKind::Mul:
      return "multiply";
    case ExpressionKind::Div:
      return "divide";
    case ExpressionKind::Mod:
      return "mod";
    default:
      QUORVA_PANIC("not an arithmetic operation");
  }
}

[[noreturn]] void out_of_range(ExpressionKind kind, int64_t l, int64_t r) {
  eval_error(fmt::format("Cannot {} {} and {}: the result is out of range for Int64",
                         operation_word(kind), l, r));
}

int64_t int_arithmetic(ExpressionKind kind, int64_t l, int64_t r) {
  int64_t out = 0;
  switch (kind) {
    case ExpressionKind::Add:
      if (__builtin_add_overflow(l, r, &out)) out_of_range(kind, l, r);
      return out;
    case ExpressionKind::Sub:
      if (__builtin_sub_overflow(l, r, &out)) out_of_range(kind, l, r);
      return out;
    case ExpressionKind::Mul:
      if (__builtin_mul_overflow(l, r, &out)) out_of_range(kind, l, r);
      return out;
    case ExpressionKind::Div:
    case ExpressionKind::Mod:
      if (r == 0) eval_error(fmt::format("Cannot {} {} by zero", operation_word(kind), l));
      // The one quotient that does not fit: MIN / -1 (and the remainder that C++ leaves
      // undefined alongside it).
      if (l == INT64_MIN && r == -1) out_of_range(kind, l, r);
      return kind == ExpressionKind::Div ? l / r : l % r;
    default:
      QUORVA_PANIC("not an arithmetic operation");
  }
}

double float_arithmetic(ExpressionKind kind, double l, double r) {
  switch (kind) {
    case ExpressionKind::Add:
      return l + r;
    case ExpressionKind::Sub:
      return l - r;
    case ExpressionKind::Mul:
      return l * r;
    case ExpressionKind::Div:
      return l / r;
    case ExpressionKind::Mod:
      return std::fmod(l, r);
    default:
      QUORVA_PANIC("not an arithmetic operation");
  }
}

MaybeValue arithmetic(ExpressionKind kind, const MaybeValue& l, const MaybeValue& r) {
  const QuorvaValue* lv = l.value();
  const QuorvaValue* rv = r.value();
  if (lv && rv) {
    if (lv->kind() == Kind::Int64 && rv->kind() == Kind::Int64) {
      return QuorvaValue::int64(int_arithmetic(kind, *lv->as_int64(), *rv->as_int64()));
    }
    if (lv->kind() == Kind::Float64 && rv->kind() == Kind::Float64) {
      return QuorvaValue::float64(float_arithmetic(kind, *lv->as_float64(), *rv->as_float64()));
    }
  }
  eval_error(fmt::format("Cannot {} {} (type {}) and {} (type {})", operation_word(kind),
                         l.display(), l.type_name(), r.display(), r.type_name()));
}

MaybeValue negate(const MaybeValue& v) {
  if (const QuorvaValue* x = v.value()) {
    if (auto i = x->as_int64()) {
      if (*i == INT64_MIN) {
        eval_error(fmt::format("Cannot negate {}: the result is out of range for Int64", *i));
      }
      return QuorvaValue::int64(-*i);
    }
    if (auto f = x->as_float64()) {
      // Flip the sign bit itself, so that NaN keeps its payload and only changes sign.
      return QuorvaValue::float64(
          std::bit_cast<double>(std::bit_cast<uint64_t>(*f) ^ (uint64_t{1} << 63)));
    }
  }
  eval_error(fmt::format("Cannot negate {} (type {})", v.display(), v.type_name()));
}

void check_kind(bool ok, ExpressionKind kind) {
  QUORVA_CHECK(
      ok, fmt::format("wrong operand shape for expression kind {}", expression_kind_name(kind)));
}

}  // namespace

std::string_view expression_kind_name(ExpressionKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

Expression Expression::binary(ExpressionKind kind, Expression left, Expression right) {
  check_kind(is_binary_kind(kind), kind);
  Expression e(kind);
  e.operands_.reserve(2);
  e.operands_.push_back(std::move(left));
  e.operands_.push_back(std::move(right));
  return e;
}

Expression Expression::unary(ExpressionKind kind, Expression operand) {
  check_kind(is_unary_kind(kind), kind);
  Expression e(kind);
  e.operands_.push_back(std::move(operand));
  return e;
}

Expression Expression::list(ExpressionKind kind, std::vector<Expression> operands) {
  check_kind(is_list_kind(kind), kind);
  Expression e(kind);
  e.operands_ = std::move(operands);
  return e;
}

Expression Expression::field(value::FieldPath path) {
  Expression e(ExpressionKind::Field);
  e.field_.emplace(std::move(path));
  return e;
}

Expression Expression::literal(MaybeValue value) {
  Expression e(ExpressionKind::Literal);
  e.literal_ = std::move(value);
  return e;
}

MaybeValue Expression::eval(const value::QuorvaObject& document) const {
  switch (kind_) {
    case ExpressionKind::Eq:
    case ExpressionKind::Neq:
    case ExpressionKind::Lt:
    case ExpressionKind::Lte:
    case ExpressionKind::Gt:
    case ExpressionKind::Gte: {
      MaybeValue l = left().eval(document);
      MaybeValue r = right().eval(document);
      return QuorvaValue::boolean(compare(kind_, l, r));
    }
    case ExpressionKind::Add:
    case ExpressionKind::Sub:
    case ExpressionKind::Mul:
    case ExpressionKind::Div:
    case ExpressionKind::Mod: {
      MaybeValue l = left().eval(document);
      MaybeValue r = right().eval(document);
      return arithmetic(kind_, l, r);
    }
    case ExpressionKind::Neg:
      return negate(operand().eval(document));
    case ExpressionKind::And:
      for (const Expression& e : operands_) {
        if (!e.eval(document).into_boolean()) return QuorvaValue::boolean(false);
      }
      return QuorvaValue::boolean(true);
    case ExpressionKind::Or:
      for (const Expression& e : operands_) {
        if (e.eval(document).into_boolean()) return QuorvaValue::boolean(true);
      }
      return QuorvaValue::boolean(false);
    case ExpressionKind::Not:
      return QuorvaValue::boolean(!operand().eval(document).into_boolean());
    case ExpressionKind::Field: {
      const QuorvaValue* found = document.get_path(*field_);
      return found ? MaybeValue(*found) : MaybeValue::undefined();
    }
    case ExpressionKind::Literal:
      return literal_;
  }
  QUORVA_PANIC("unknown expression kind");
}

size_t Expression::depth() const {
  size_t deepest = 0;
  for (const Expression& e : operands_) deepest = std::max(deepest, e.depth());
  return deepest + 1;
}

std::string Expression::debug_string() const {
  std::string out(expression_kind_name(kind_));
  out += '(';
  if (kind_ == ExpressionKind::Field) {
    out += '"';
    out += field_->to_string();
    out += '"';
  } else if (kind_ == ExpressionKind::Literal) {
    out += literal_.debug_string();
  } else {
    if (is_list_kind(kind_)) out += '[';
    for (size_t i = 0; i < operands_.size(); ++i) {
      if (i > 0) out += ", ";
      out += operands_[i].debug_string();
    }
    if (is_list_kind(kind_)) out += ']';
  }
  out += ')';
  return out;
}

bool operator==(const Expression& a, const Expression& b) {
  return a.kind_ == b.kind_ && a.operands_ == b.operands_ && a.field_ == b.field_ &&
         a.literal_ == b.literal_;
}

std::ostream& operator<<(std::ostream& os, const Expression& e) { return os << e.debug_string(); }

}  // namespace quorva::common::query
