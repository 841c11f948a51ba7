#include "base/error/error.h"

#include <gtest/gtest.h>

namespace quorva::errors {
namespace {
namespace error_value_test {

struct Tagged final : ErrorObjectBase<Tagged> {
  explicit Tagged(int v) : value(v) {}
  std::string display() const override { return "tagged " + std::to_string(value); }
  int value;
};

struct WithCauses final : ErrorObjectBase<WithCauses> {
  std::string display() const override { return "top"; }
  std::vector<std::string> causes() const override { return {"middle", "bottom"}; }
};

TEST(ErrorValue, DisplayIsOutermostAndChainJoinsEveryLayer) {
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(e.display(), "outer");
  EXPECT_STREQ(e.what(), "outer");
  EXPECT_EQ(e.chain(), "outer: middle: root");

  Error with_causes = Error(WithCauses{}).context("ctx");
  EXPECT_EQ(with_causes.chain(), "ctx: top: middle: bottom");
}

TEST(ErrorValue, TypedLookupFindsTheOutermostOfItsType) {
  Error e = Error(Tagged(1)).context("msg").context(Tagged(2));
  ASSERT_NE(e.find<Tagged>(), nullptr);
  EXPECT_EQ(e.find<Tagged>()->value, 2);
  EXPECT_EQ(Error("plain").find<Tagged>(), nullptr);
}

TEST(ErrorValue, CopiesAreDeep) {
  Error a = Error(Tagged(1));
  Error b = a;
  b.find<Tagged>()->value = 5;
  EXPECT_EQ(a.find<Tagged>()->value, 1);
  EXPECT_EQ(b.find<Tagged>()->value, 5);
}

TEST(ErrorValue, CaughtExceptionsBecomeErrors) {
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    EXPECT_EQ(current_exception_as_error().display(), "boom");
  }
  try {
    throw Error("x").context("y");
  } catch (...) {
    EXPECT_EQ(current_exception_as_error().chain(), "y: x");
  }
}

}  // namespace error_value_test
}  // namespace
}  // namespace quorva::errors
