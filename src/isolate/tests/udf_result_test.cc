#include "isolate/udf_result.h"

#include <gtest/gtest.h>

#include <string>

#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::isolate {
namespace {
namespace udf_result_test {

common::components::CanonicalizedComponentFunctionPath path(const char* udf) {
  return common::components::CanonicalizedComponentFunctionPath{
      common::components::ComponentPath::root(), sync_types::CanonicalizedUdfPath::from_str(udf)};
}

// A result of exactly `size` bytes of value size: a string of size - 2 bytes.
std::string result_of_size(uint64_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

template <typename R>
std::string developer_error(const R& r) {
  const auto* e = std::get_if<errors::JsError>(&r);
  return e == nullptr ? "value" : e->message;
}

TEST(UdfResult, ParsesValues) {
  UdfResult r =
      deserialize_udf_result(path("m.js:f"), R"({"a": [1, {"$integer": "AQAAAAAAAAA="}]})");
  ASSERT_TRUE(std::holds_alternative<value::QuorvaValue>(r));
  EXPECT_EQ(value::json_serialize(std::get<value::QuorvaValue>(r)),
            R"({"a":[1.0,{"$integer":"AQAAAAAAAAA="}]})");
  EXPECT_TRUE(
      std::get<value::QuorvaValue>(deserialize_udf_result(path("m.js:f"), "null")).is_null());

  PendingUdfResult p = deserialize_udf_result_pending(path("m.js:f"), R"([1, "x"])");
  ASSERT_TRUE(std::holds_alternative<value::PendingValue>(p));
  EXPECT_EQ(std::get<value::PendingValue>(p).size(),
            value::QuorvaArray::try_from(
                {value::QuorvaValue::float64(1), value::QuorvaValue::string("x")})
                .size());
}

TEST(UdfResult, RefusesBadResults) {
  try {
    deserialize_udf_result(path("m.js:f"), "{oops");
    ADD_FAILURE();
  } catch (const errors::Error& e) {
    ASSERT_NE(errors::find_metadata(e), nullptr);
    EXPECT_EQ(errors::find_metadata(e)->short_msg, "FunctionReturnInvalidJson");
    EXPECT_TRUE(std::string(e.what()).starts_with(
        "Function m.js:f failed. Could not parse return value as json: "))
        << e.what();
  }
  EXPECT_TRUE(developer_error(deserialize_udf_result(path("m.js:f"), R"({"$bad": 1})"))
                  .starts_with("Function m.js:f return value invalid: "));
  EXPECT_TRUE(developer_error(deserialize_udf_result_pending(path("m.js:f"), R"({"$bad": 1})"))
                  .starts_with("Function m.js:f return value invalid: "));
}

TEST(UdfResult, SizeLimits) {
  const uint64_t user_limit = 16 * 1024 * 1024, system_limit = 24 * 1024 * 1024;
  EXPECT_EQ(developer_error(deserialize_udf_result(path("m.js:f"), result_of_size(user_limit))),
            "value");
  EXPECT_EQ(developer_error(deserialize_udf_result(path("m.js:f"), result_of_size(user_limit + 1))),
            "Function m.js:f return value is too large (actual: 16.00 MiB, limit: 16 MiB)");
  EXPECT_EQ(developer_error(
                deserialize_udf_result_pending(path("m.js:f"), result_of_size(user_limit + 1))),
            "Function m.js:f return value is too large (actual: 16.00 MiB, limit: 16 MiB)");
  EXPECT_EQ(developer_error(deserialize_udf_result(path("_system/cli/tables.js:f"),
                                                   result_of_size(system_limit))),
            "value");
  EXPECT_EQ(developer_error(deserialize_udf_result(path("_system/cli/tables.js:f"),
                                                   result_of_size(system_limit + 1))),
            "Function _system/cli/tables.js:f return value is too large (actual: 24.00 MiB, limit: "
            "24 MiB)");
}

}  // namespace udf_result_test
}  // namespace
}  // namespace quorva::isolate
