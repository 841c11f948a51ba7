// Received arguments: the carriers, the canonical array, conversion and size errors, and the
// built-in URL variables.
#include "udf/args.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "errors/error_metadata.h"
#include "udf/environment.h"
#include "udf/metrics.h"

namespace quorva::udf {
namespace {
namespace args_test {

using common::http::RequestDestination;
using sync_types::CanonicalizedUdfPath;

const CanonicalizedUdfPath kPath = CanonicalizedUdfPath::from_str("messages.js:send");

uint64_t legacy_count() { return LEGACY_POSITIONAL_ARGS_TOTAL->value().get(); }

TEST(ArgsTest, LegacyArraysAreKeptAndCountedSingleValuesWrapped) {
  struct Case {
    std::string received;
    std::string serialized;
    uint64_t legacy;
  };
  const Case cases[] = {
      {"[1, 2]", "[1, 2]", 1}, {"{\"a\": 1}", "[{\"a\": 1}]", 0},
      {"{}", "[{}]", 0},       {"null", "[null]", 0},
      {"12.5", "[12.5]", 0},
  };
  for (const Case& c : cases) {
    uint64_t before = legacy_count();
    sync_types::SerializedArgs args =
        UdfArgsJson::from_query_param(c.received).into_serialized_args();
    EXPECT_EQ(args.get(), c.serialized) << c.received;
    EXPECT_EQ(legacy_count() - before, c.legacy) << c.received;
  }
}

TEST(ArgsTest, CarriersKeepTheTextOfOneValue) {
  EXPECT_EQ(UdfArgsJson::from_query_param("  {}  ").text(), "{}");
  try {
    (void)UdfArgsJson::from_query_param("{} x");
    ADD_FAILURE() << "trailing characters accepted";
  } catch (const errors::Error& e) {
    EXPECT_NE(std::string(e.what()).find("trailing characters"), std::string::npos) << e.what();
  }
  // The value of a body member, spacing inside it kept.
  std::string body = R"({"path": "a:b", "args":   {"x": [1, 2]}, "format": "json"})";
  json::Reader r(body);
  r.begin_object();
  std::string key;
  std::optional<UdfArgsJson> args;
  while (r.next_member(key)) {
    if (key == "args") {
      args.emplace(UdfArgsJson::read(r));
    } else {
      (void)r.skip_value();
    }
  }
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->text(), R"({"x": [1, 2]})");
  EXPECT_EQ(UdfArgsJson::from_json(json::parse(R"({ "b" : 1 , "a" : [ ] })")).text(),
            R"({"b":1,"a":[]})");
}

TEST(ArgsTest, ConversionErrorsNameTheFunction) {
  auto parsed = parse_udf_args(kPath, json::parse(R"([{"a": 1}, "x"])").as_array());
  ASSERT_TRUE(std::holds_alternative<value::QuorvaArray>(parsed));
  EXPECT_EQ(std::get<value::QuorvaArray>(parsed).len(), 2u);

  for (const char* bad : {R"([{"$bad": 1}])", R"([{"a": {"$integer": "xx"}}])"}) {
    std::vector<json::Value> args = json::parse(bad).as_array();
    auto plain = parse_udf_args(kPath, args);
    ASSERT_TRUE(std::holds_alternative<errors::JsError>(plain)) << bad;
    const std::string& msg = std::get<errors::JsError>(plain).message;
    EXPECT_TRUE(msg.starts_with("Invalid arguments for messages.js:send: ")) << msg;
    EXPECT_GT(msg.size(), std::string("Invalid arguments for messages.js:send: ").size());
    EXPECT_FALSE(std::get<errors::JsError>(plain).frames.has_value());
    auto pending = parse_pending_udf_args(kPath, args);
    ASSERT_TRUE(std::holds_alternative<errors::JsError>(pending)) << bad;
    EXPECT_EQ(std::get<errors::JsError>(pending).message, msg);
  }
}

TEST(ArgsTest, SizeLimitIsInclusiveAndWrittenInBinaryUnits) {
  EXPECT_FALSE(validate_args_size(kPath, 16777216).has_value());
  std::optional<errors::JsError> over = validate_args_size(kPath, 16777217);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->message,
            "Arguments for messages.js:send are too large (actual: 16.00 MiB, limit: 16 MiB)");
  std::optional<errors::JsError> far = validate_args_size(kPath, 17000000);
  ASSERT_TRUE(far.has_value());
  EXPECT_NE(far->message.find("actual: 16.21 MiB"), std::string::npos) << far->message;

  EXPECT_EQ(pending_udf_args_size({}), 2u);
  auto pending = parse_pending_udf_args(kPath, json::parse(R"(["ab", 1])").as_array());
  const auto& values = std::get<std::vector<value::PendingValue>>(pending);
  // 2 + ("ab": 2 + 2) + (number: 9)
  EXPECT_EQ(pending_udf_args_size(values), 15u);
  auto plain = parse_udf_args(kPath, json::parse(R"(["ab", 1])").as_array());
  EXPECT_EQ(std::get<value::QuorvaArray>(plain).size(), 15u);
  EXPECT_FALSE(validate_udf_args_size(kPath, std::get<value::QuorvaArray>(plain)).has_value());
}

TEST(ArgsTest, SystemUrlVariables) {
  EXPECT_TRUE(parse_system_env_var_overrides({}).empty());
  auto vars =
      parse_system_env_var_overrides({{RequestDestination::QuorvaSite, "http://127.0.0.1:3211"},
                                      {RequestDestination::QuorvaCloud, "http://127.0.0.1:3210"}});
  ASSERT_EQ(vars.size(), 2u);
  auto it = vars.begin();
  EXPECT_EQ(it->first.as_str(), "QUORVA_CLOUD_URL");
  EXPECT_EQ(it->second.as_str(), "http://127.0.0.1:3210");
  ++it;
  EXPECT_EQ(it->first.as_str(), "QUORVA_SITE_URL");
  EXPECT_EQ(it->second.as_str(), "http://127.0.0.1:3211");

  try {
    (void)parse_system_env_var_overrides(
        {{RequestDestination::QuorvaCloud, "http://127.0.0.1/"},
         {RequestDestination::QuorvaSite, "http://127.0.0.1/" + std::string(8192, 'a')}});
    ADD_FAILURE() << "oversized URL accepted";
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->short_msg.str(), "EnvironmentVariableValueTooLarge");
  }
}

}  // namespace args_test
}  // namespace
}  // namespace quorva::udf
