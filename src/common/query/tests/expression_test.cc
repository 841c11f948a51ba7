// Filter expressions: comparisons across kinds and with undefined, checked Int64 arithmetic,
// IEEE Float64 arithmetic, short-circuit logic and the developer errors.
#include "common/query/expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::common::query {
namespace {
namespace expression_test {

using value::FieldPath;
using value::QuorvaValue;
using E = Expression;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

E lit(QuorvaValue v) { return E::literal(MaybeValue(std::move(v))); }
E i(int64_t v) { return lit(QuorvaValue::int64(v)); }
E f(double v) { return lit(QuorvaValue::float64(v)); }
E b(bool v) { return lit(QuorvaValue::boolean(v)); }
E s(const char* v) { return lit(QuorvaValue::string(v)); }
E undef() { return E::literal(MaybeValue::undefined()); }
E field(const char* path) { return E::field(FieldPath::from_str(path)); }

value::QuorvaObject doc() {
  value::FieldMap inner;
  inner.emplace(value::FieldName::from_str("b"), QuorvaValue::int64(7));
  value::FieldMap fields;
  fields.emplace(value::FieldName::from_str("a"), QuorvaValue::object(std::move(inner)));
  fields.emplace(value::FieldName::from_str("n"), QuorvaValue::null());
  fields.emplace(value::FieldName::from_str("x"), QuorvaValue::int64(5));
  return value::QuorvaObject::try_from(std::move(fields));
}

// The message of the EvalError thrown by `fn` (and checks that it is one).
std::string eval_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    const errors::ErrorMetadata* md = errors::find_metadata(e);
    EXPECT_NE(md, nullptr) << e.chain();
    if (md == nullptr) return "";
    EXPECT_TRUE(errors::is_bad_request(e));
    EXPECT_EQ(md->short_msg.view(), "EvalError");
    return md->msg.str();
  }
  ADD_FAILURE() << "no error";
  return "";
}

MaybeValue eval(const E& e) { return e.eval(doc()); }

TEST(Expression, Comparisons) {
  struct Case {
    E expr;
    bool expected;
  };
  std::vector<Case> cases;
  // Undefined is below every value and equal to itself.
  cases.push_back({E::eq(undef(), undef()), true});
  cases.push_back({E::lte(undef(), undef()), true});
  cases.push_back({E::lt(undef(), undef()), false});
  cases.push_back({E::lt(undef(), lit(QuorvaValue::null())), true});
  cases.push_back({E::gt(undef(), i(5)), false});
  cases.push_back({E::gte(i(5), undef()), true});
  cases.push_back({E::neq(i(5), undef()), true});
  // A missing field reads as undefined; a Null field is a value.
  cases.push_back({E::eq(field("missing"), undef()), true});
  cases.push_back({E::eq(field("n"), undef()), false});
  cases.push_back({E::neq(field("n"), undef()), true});
  cases.push_back({E::lt(field("missing"), i(5)), true});
  cases.push_back({E::gt(field("missing"), i(5)), false});
  // Nested paths; arrays and scalars are not entered.
  cases.push_back({E::eq(field("a.b"), i(7)), true});
  cases.push_back({E::eq(field("x.y"), undef()), true});
  // Kinds order before contents: Int64 below Float64, and 1 != 1.0.
  cases.push_back({E::eq(i(1), f(1.0)), false});
  cases.push_back({E::lt(i(1000), f(0.5)), true});
  cases.push_back({E::lt(b(true), s("")), true});
  cases.push_back({E::lte(s("a"), s("a")), true});
  cases.push_back({E::gt(s("b"), s("a")), true});
  cases.push_back({E::gte(f(-0.0), f(0.0)), false});  // floats compare by bits
  for (size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(eval(cases[n].expr), MaybeValue(QuorvaValue::boolean(cases[n].expected)))
        << n << ": " << cases[n].expr;
  }
}

TEST(Expression, Arithmetic) {
  struct Case {
    E expr;
    QuorvaValue expected;
  };
  std::vector<Case> cases;
  cases.push_back({E::add(i(2), i(3)), QuorvaValue::int64(5)});
  cases.push_back({E::sub(i(2), i(3)), QuorvaValue::int64(-1)});
  cases.push_back({E::mul(i(-4), i(3)), QuorvaValue::int64(-12)});
  cases.push_back({E::div(i(7), i(-2)), QuorvaValue::int64(-3)});  // truncates toward zero
  cases.push_back({E::mod(i(-7), i(2)), QuorvaValue::int64(-1)});  // sign of the dividend
  cases.push_back({E::div(i(kMin), i(1)), QuorvaValue::int64(kMin)});
  cases.push_back({E::mod(i(kMin), i(2)), QuorvaValue::int64(0)});
  cases.push_back({E::add(i(kMax), i(kMin)), QuorvaValue::int64(-1)});
  cases.push_back({E::sub(field("x"), i(10)), QuorvaValue::int64(-5)});
  cases.push_back({E::add(f(1), f(2)), QuorvaValue::float64(3)});
  cases.push_back({E::mod(f(-7.5), f(2)), QuorvaValue::float64(-1.5)});
  cases.push_back({E::div(f(1), f(0)), QuorvaValue::float64(INFINITY)});
  cases.push_back({E::div(f(-1), f(0)), QuorvaValue::float64(-INFINITY)});
  cases.push_back({E::neg(i(5)), QuorvaValue::int64(-5)});
  cases.push_back({E::neg(i(kMax)), QuorvaValue::int64(-kMax)});
  cases.push_back({E::neg(f(0.0)), QuorvaValue::float64(-0.0)});
  for (size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(eval(cases[n].expr), MaybeValue(cases[n].expected)) << n << ": " << cases[n].expr;
  }
  // NaN: 0 / 0 gives a NaN; negating one flips only its sign bit.
  MaybeValue nan = eval(E::div(f(0), f(0)));
  ASSERT_TRUE(nan.value() && nan.value()->as_float64());
  double d = *nan.value()->as_float64();
  EXPECT_TRUE(std::isnan(d));
  MaybeValue negated = eval(E::neg(f(d)));
  double nd = *negated.value()->as_float64();
  EXPECT_EQ(std::bit_cast<uint64_t>(nd), std::bit_cast<uint64_t>(d) ^ (uint64_t{1} << 63));
}

TEST(Expression, ArithmeticErrors) {
  struct Case {
    E expr;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({E::add(i(kMax), i(1)),
                   "Cannot add 9223372036854775807 and 1: the result is out of range for Int64"});
  cases.push_back({E::sub(i(kMin), i(1)),
                   "Cannot subtract -9223372036854775808 and 1: the result is out of range for "
                   "Int64"});
  cases.push_back({E::mul(i(kMax), i(2)),
                   "Cannot multiply 9223372036854775807 and 2: the result is out of range for "
                   "Int64"});
  cases.push_back({E::div(i(kMin), i(-1)),
                   "Cannot divide -9223372036854775808 and -1: the result is out of range for "
                   "Int64"});
  cases.push_back({E::mod(i(kMin), i(-1)),
                   "Cannot mod -9223372036854775808 and -1: the result is out of range for Int64"});
  cases.push_back({E::div(i(1), i(0)), "Cannot divide 1 by zero"});
  cases.push_back({E::mod(i(-3), i(0)), "Cannot mod -3 by zero"});
  cases.push_back({E::neg(i(kMin)),
                   "Cannot negate -9223372036854775808: the result is out of range for Int64"});
  cases.push_back({E::add(i(1), f(1.0)), "Cannot add 1 (type Int64) and 1.0 (type Float64)"});
  cases.push_back({E::mul(f(2.5), i(1)), "Cannot multiply 2.5 (type Float64) and 1 (type Int64)"});
  cases.push_back({E::sub(field("missing"), i(1)),
                   "Cannot subtract undefined (type undefined) and 1 (type Int64)"});
  cases.push_back({E::div(s("a"), lit(QuorvaValue::null())),
                   "Cannot divide \"a\" (type String) and null (type Null)"});
  cases.push_back({E::neg(s("a")), "Cannot negate \"a\" (type String)"});
  cases.push_back({E::neg(undef()), "Cannot negate undefined (type undefined)"});
  // The left operand's error wins over the right one's.
  cases.push_back({E::add(E::div(i(1), i(0)), E::neg(s("a"))), "Cannot divide 1 by zero"});
  for (size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(eval_error([&] { eval(cases[n].expr); }), cases[n].message) << n;
  }
}

TEST(Expression, Logic) {
  struct Case {
    E expr;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({E::and_({}), true});
  cases.push_back({E::or_({}), false});
  cases.push_back({E::and_({b(true), b(true)}), true});
  cases.push_back({E::and_({b(true), b(false)}), false});
  cases.push_back({E::or_({b(false), b(true)}), true});
  cases.push_back({E::not_(b(false)), true});
  // Short circuit: the member after the deciding one is never evaluated.
  cases.push_back({E::and_({b(false), i(5)}), false});
  cases.push_back({E::or_({b(true), E::div(i(1), i(0))}), true});
  cases.push_back({E::and_({E::eq(field("x"), i(5)), E::gt(field("a.b"), i(6))}), true});
  for (size_t n = 0; n < cases.size(); ++n) {
    EXPECT_EQ(eval(cases[n].expr), MaybeValue(QuorvaValue::boolean(cases[n].expected)))
        << n << ": " << cases[n].expr;
  }

  EXPECT_EQ(eval_error([] {
              eval(E::and_({b(true), i(5)}));
            }),
            "Cannot use value 5 (type Int64) as a Boolean");
  EXPECT_EQ(eval_error([] {
              eval(E::or_({b(false), field("missing")}));
            }),
            "Cannot use value undefined (type undefined) as a Boolean");
  EXPECT_EQ(eval_error([] { eval(E::not_(s("x"))); }),
            "Cannot use value \"x\" (type String) as a Boolean");
}

TEST(Expression, CopiesAreDeepAndEqual) {
  E original = E::and_({E::eq(field("a.b"), i(1)), E::not_(field("c"))});
  E copy = original;
  EXPECT_EQ(copy, original);
  E moved = std::move(copy);
  EXPECT_EQ(moved, original);
  EXPECT_NE(E::sub(i(1), i(2)), E::sub(i(2), i(1)));
  EXPECT_NE(E::eq(i(1), i(1)), E::neq(i(1), i(1)));
  EXPECT_EQ(original.depth(), 3u);
  EXPECT_EQ(original.debug_string(),
            "And([Eq(Field(\"a.b\"), Literal(Int64(1))), Not(Field(\"c\"))])");
}

}  // namespace expression_test
}  // namespace
}  // namespace quorva::common::query
