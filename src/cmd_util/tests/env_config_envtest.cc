// env_config against a real environment; the variables are set by ctest for this process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/log/log.h"
#include "cmd_util/env.h"

namespace quorva::cmd_util::env {
namespace {

using log::CapturedLogs;
using log::Level;

struct Logged {
  Level level;
  std::string target;
  std::string message;
};

std::vector<Logged> logged(const CapturedLogs& logs) {
  std::vector<Logged> out;
  for (const auto& r : logs.records()) out.push_back({r.level, r.target, r.message});
  return out;
}

TEST(EnvConfig, UnsetGivesTheDefaultSilently) {
  CapturedLogs logs;
  EXPECT_EQ(env_config<uint64_t>("QUORVA_TEST_UNSET", 7), 7u);
  EXPECT_EQ(env_config<std::string>("QUORVA_TEST_UNSET", "x"), "x");
  EXPECT_TRUE(logs.records().empty());
}

TEST(EnvConfig, OverridesAreLoggedAtInfo) {
  CapturedLogs logs;
  EXPECT_EQ(env_config<uint64_t>("QUORVA_TEST_PLUS_42", 7), 42u);
  EXPECT_EQ(env_config<int64_t>("QUORVA_TEST_MINUS_ZERO", 5), 0);
  EXPECT_EQ(env_config<std::string>("QUORVA_TEST_EMPTY", "default"), "");
  EXPECT_EQ(env_config<double>("QUORVA_TEST_ONE", 2.0), 1.0);
  auto records = logged(logs);
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, Level::info);
    EXPECT_EQ(r.target, "cmd_util::env");
  }
  EXPECT_EQ(records[0].message, "Overriding QUORVA_TEST_PLUS_42 to 42 from environment");
  EXPECT_EQ(records[1].message, "Overriding QUORVA_TEST_MINUS_ZERO to 0 from environment");
  EXPECT_EQ(records[2].message, "Overriding QUORVA_TEST_EMPTY to \"\" from environment");
  EXPECT_EQ(records[3].message, "Overriding QUORVA_TEST_ONE to 1.0 from environment");
}

TEST(EnvConfig, ValueEqualToDefaultIsSilentButNanIsAlwaysAnOverride) {
  CapturedLogs logs;
  EXPECT_EQ(env_config<uint64_t>("QUORVA_TEST_PLUS_42", 42), 42u);
  EXPECT_EQ(env_config<semver::Version>("QUORVA_TEST_VERSION", semver::Version::parse("1.2.3+b")),
            semver::Version::parse("1.2.3+b"));
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(std::isnan(env_config<double>("QUORVA_TEST_NAN", std::nan(""))));
  auto records = logged(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Overriding QUORVA_TEST_NAN to NaN from environment");
}

TEST(EnvConfig, BuildMetadataMakesADifferentVersion) {
  CapturedLogs logs;
  auto v = env_config<semver::Version>("QUORVA_TEST_VERSION", semver::Version::parse("1.2.3+a"));
  EXPECT_EQ(v.to_string(), "1.2.3+b");
  EXPECT_TRUE(logs.contains(
      Level::info,
      "Overriding QUORVA_TEST_VERSION to Version { major: 1, minor: 2, patch: 3, build: \"b\" } "
      "from environment"));
}

TEST(EnvConfig, UnparsableValuesFallBackWithAWarning) {
  CapturedLogs logs;
  EXPECT_EQ(env_config<bool>("QUORVA_TEST_TRUE_UPPER", false), false);
  EXPECT_EQ(env_config<uint32_t>("QUORVA_TEST_EMPTY", 3), 3u);
  EXPECT_EQ(env_config<uint8_t>("QUORVA_TEST_256", 1), 1);
  EXPECT_EQ(env_config<uint64_t>("QUORVA_TEST_MINUS_ZERO", 9), 9u);
  EXPECT_EQ(env_config<uint64_t>("QUORVA_TEST_BLANK_42", 9), 9u);
  EXPECT_EQ((env_config<NonZero<size_t>>("QUORVA_TEST_ZERO", NonZero<size_t>{4})),
            NonZero<size_t>{4});
  EXPECT_EQ(env_config<double>("QUORVA_TEST_EMPTY", 0.5), 0.5);
  EXPECT_EQ(env_config<std::string>("QUORVA_TEST_BLANK_42", "x"), " 42");  // text keeps blanks
  auto records = logged(logs);
  ASSERT_EQ(records.size(), 8u);
  const char* expected[] = {
      "Invalid value TRUE for QUORVA_TEST_TRUE_UPPER, falling back to false: ParseBoolError",
      "Invalid value  for QUORVA_TEST_EMPTY, falling back to 3: ParseIntError { kind: Empty }",
      "Invalid value 256 for QUORVA_TEST_256, falling back to 1: ParseIntError { kind: PosOverflow "
      "}",
      "Invalid value -0 for QUORVA_TEST_MINUS_ZERO, falling back to 9: ParseIntError { kind: "
      "InvalidDigit }",
      "Invalid value  42 for QUORVA_TEST_BLANK_42, falling back to 9: ParseIntError { kind: "
      "InvalidDigit }",
      "Invalid value 0 for QUORVA_TEST_ZERO, falling back to 4: ParseIntError { kind: Zero }",
      "Invalid value  for QUORVA_TEST_EMPTY, falling back to 0.5: ParseFloatError { kind: Empty }",
  };
  for (size_t i = 0; i < std::size(expected); i++) {
    EXPECT_EQ(records[i].level, Level::warn);
    EXPECT_EQ(records[i].message, expected[i]);
  }
  EXPECT_EQ(records[7].level, Level::info);
}

TEST(EnvConfig, NotUtf8GivesTheShortWarningWithoutTheValue) {
  // Raw bytes cannot travel through ctest's environment list, so this one variable is set here.
  ASSERT_EQ(setenv("QUORVA_TEST_NOT_UTF8", "ab\xff", 1), 0);
  CapturedLogs logs;
  EXPECT_EQ(env_config<std::string>("QUORVA_TEST_NOT_UTF8", "dflt"), "dflt");
  auto records = logged(logs);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].message,
            "Invalid value for QUORVA_TEST_NOT_UTF8, falling back to \"dflt\".");
}

TEST(EnvConfig, NamesAreCaseSensitive) {
  CapturedLogs logs;
  EXPECT_EQ(env_config<uint64_t>("quorva_test_plus_42", 1), 1u);
  EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace quorva::cmd_util::env
