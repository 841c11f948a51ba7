// Validation with UDF_404_ON_BAD_PATH set and a small FUNCTION_MAX_ARGS_SIZE (15 bytes), in a
// process of its own: knobs are read once per process.
#include "udf/tests/validation_fixture.h"

namespace quorva::udf::testing {
namespace {

class ValidationKnobsTest : public CallCheckTest {};

TEST_P(ValidationKnobsTest, MissingAndWrongKindAreNotFoundErrors) {
  struct Case {
    Identity identity;
    cc::PublicFunctionPath path;
    UdfType type;
    std::string tag;
    std::string message;
  };
  const Case cases[] = {
      {user(), root_path("nope:x"), UdfType::Query, "FunctionPathNotFound",
       "Could not find public function for 'nope:x'."},
      {user(), root_path("messages:send"), UdfType::Mutation, "FunctionPathNotFound",
       "Could not find public function for 'messages:send'."},
      {user(), chat_path("messages:list"), UdfType::Query, "FunctionPathNotFound",
       "Could not find public function for 'messages:list' in 'chat'."},
      {admin(), root_path("messages:post"), UdfType::Query, "FunctionPathWrongType",
       "Trying to execute messages.js:post as Query, but it is defined as Mutation."},
  };
  for (const Case& c : cases) {
    Outcome o = validate(c.identity, c.path, c.type);
    EXPECT_FALSE(o.developer_error.has_value()) << o;
    EXPECT_EQ(o.system_tag, c.tag) << c.message;
    EXPECT_EQ(o.system_message, c.message);
  }
  try {
    (void)missing_or_internal_error(root_path("a:b"));
    ADD_FAILURE() << "no error thrown";
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr);
    EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::NotFound));
  }
}

TEST_P(ValidationKnobsTest, ArgumentsAtTheSizeLimitReachTheValidator) {
  // [{"a": <string of n bytes>}] measures 2 + 2 + (1 + 1 + n + 2).
  Outcome at_limit =
      validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": "xxxxxxx"}])");
  ASSERT_TRUE(at_limit.developer_error.has_value()) << at_limit;
  EXPECT_TRUE(at_limit.developer_error->starts_with("ArgumentValidationError: "))
      << *at_limit.developer_error;
  Outcome over =
      validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": "xxxxxxxx"}])");
  EXPECT_EQ(over.developer_error,
            "Arguments for messages.js:list are too large (actual: 16 B, limit: 15 B)");
  EXPECT_TRUE(validate(user(), root_path("messages:list"), UdfType::Query, R"([{"a": 1.5}])").ok());
}

INSTANTIATE_TEST_SUITE_P(Drivers, ValidationKnobsTest,
                         ::testing::Values(model::testing::Driver::Sqlite,
                                           model::testing::Driver::Postgres),
                         model::testing::driver_test_name);

}  // namespace
}  // namespace quorva::udf::testing
