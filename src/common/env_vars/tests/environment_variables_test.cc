#include "common/env_vars/environment_variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "errors/error_metadata.h"

namespace quorva::common::env_vars {
namespace {
namespace environment_variables_test {

// The tag and message of the BadRequest error `f` throws.
template <typename F>
std::pair<std::string, std::string> failure(F&& f) {
  try {
    f();
  } catch (const errors::Error& e) {
    const auto* md = e.find<errors::ErrorMetadata>();
    if (md == nullptr) return {"<no metadata>", e.chain()};
    EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest));
    return {md->short_msg.str(), md->msg.str()};
  }
  return {"<no error>", ""};
}

std::pair<std::string, std::string> metadata(const errors::Error& e) {
  const auto* md = e.find<errors::ErrorMetadata>();
  EXPECT_NE(md, nullptr);
  EXPECT_TRUE(md->code.is(errors::ErrorCode::Kind::BadRequest));
  return {md->short_msg.str(), md->msg.str()};
}

TEST(EnvVarName, AcceptedNames) {
  for (const std::string& name :
       {std::string("A"), std::string("_X"), std::string("_"), std::string("a1_b"),
        std::string("QUORVA_SITE_URL"), std::string(256, 'n')}) {
    EXPECT_EQ(EnvVarName::from_str(name).as_str(), name);
  }
}

TEST(EnvVarName, RefusedNames) {
  const std::string invalid_tail =
      " is invalid. Environment variable names must begin with a letter and may only include "
      "characters a-z, A-Z, 0-9, and underscores.";
  for (std::string_view name :
       {std::string_view("1A"), std::string_view("A-B"), std::string_view("A B"),
        std::string_view(""), std::string_view("A\n"), std::string_view("\xC3\xA9"),
        std::string_view("A\0B", 3)}) {
    EXPECT_EQ(failure([&] { EnvVarName::from_str(name); }),
              std::make_pair(std::string("EnvironmentVariableNameInvalid"),
                             "The environment variable name " + std::string(name) + invalid_tail))
        << name;
  }
  std::string too_long(257, 'n');
  EXPECT_EQ(failure([&] { EnvVarName::from_str(too_long); }),
            std::make_pair(std::string("EnvironmentVariableNameTooLong"),
                           "The environment variable name " + too_long +
                               " is too long. Environment variable names must be less than 256."));
  // The pattern is checked before the length.
  std::string long_and_invalid = std::string(300, 'n') + "-";
  EXPECT_EQ(failure([&] { EnvVarName::from_str(long_and_invalid); }).first,
            "EnvironmentVariableNameInvalid");
}

TEST(EnvVarValue, Limits) {
  EXPECT_EQ(EnvVarValue::from_str("").as_str(), "");
  EXPECT_EQ(EnvVarValue::from_str(std::string(8192, 'v')).as_str().size(), 8192u);
  std::string secret = "sk_live_" + std::string(8185, 'x');
  auto [tag, message] = failure([&] { EnvVarValue::from_str(secret); });
  EXPECT_EQ(tag, "EnvironmentVariableValueTooLarge");
  EXPECT_EQ(message,
            "The environment variable value is 8193 bytes, which is too large. (max size: 8192");
}

TEST(EnvironmentVariable, PairAndTotalSize) {
  EnvironmentVariable var{EnvVarName::from_str("A"), EnvVarValue::from_str("xy")};
  EXPECT_EQ(std::move(var).into_value().as_str(), "xy");

  std::map<EnvVarName, EnvVarValue> vars;
  EXPECT_EQ(env_var_total_size(vars), 0u);
  vars.emplace(EnvVarName::from_str("A"), EnvVarValue::from_str("xy"));
  vars.emplace(EnvVarName::from_str("BC"), EnvVarValue::from_str(""));
  EXPECT_EQ(env_var_total_size(vars), 5u);
}

TEST(EnvVarErrors, DefaultLimits) {
  EXPECT_EQ(metadata(env_var_limit_met()),
            std::make_pair(std::string("EnvVarLimitMet"),
                           std::string("The environment variable limit (512) has been met.")));
  EXPECT_EQ(metadata(env_var_total_size_limit_met(600000)),
            std::make_pair(std::string("EnvVarTotalSizeLimitMet"),
                           std::string("The total size of all environment variables (600000 "
                                       "bytes) exceeds the limit (524288 bytes).")));
  EXPECT_EQ(metadata(env_var_name_forbidden("QUORVA_CLOUD_URL")),
            std::make_pair(std::string("EnvVarNameForbidden"),
                           std::string("Environment variable with name \"QUORVA_CLOUD_URL\" is "
                                       "built-in and cannot be overridden")));
}

}  // namespace environment_variables_test
}  // namespace
}  // namespace quorva::common::env_vars
