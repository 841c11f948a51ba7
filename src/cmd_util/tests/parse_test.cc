// The text rules of each knob type, without the environment.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cmd_util/env.h"

namespace quorva::cmd_util::env {
namespace {
namespace parse_test {

template <typename T>
std::string parse_debug(std::string_view text) {
  std::string error;
  auto v = EnvValue<T>::parse(text, &error);
  return v ? "ok " + EnvValue<T>::debug(*v) : "err " + error;
}

TEST(EnvParse, Integers) {
  struct Case {
    std::string (*parse)(std::string_view);
    const char* text;
    const char* expected;
  } cases[] = {
      {parse_debug<uint64_t>, "42", "ok 42"},
      {parse_debug<uint64_t>, "+42", "ok 42"},
      {parse_debug<uint8_t>, "+42", "ok 42"},
      {parse_debug<int64_t>, "+42", "ok 42"},
      {parse_debug<uint64_t>, "007", "ok 7"},
      {parse_debug<uint64_t>, "", "err ParseIntError { kind: Empty }"},
      {parse_debug<uint64_t>, "+", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<uint64_t>, "-0", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<uint64_t>, " 1", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<uint64_t>, "1 ", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<uint64_t>, "1.0", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {parse_debug<uint64_t>, "18446744073709551616", "err ParseIntError { kind: PosOverflow }"},
      {parse_debug<uint32_t>, "4294967296", "err ParseIntError { kind: PosOverflow }"},
      {parse_debug<uint16_t>, "65536", "err ParseIntError { kind: PosOverflow }"},
      {parse_debug<uint8_t>, "255", "ok 255"},
      {parse_debug<uint8_t>, "256", "err ParseIntError { kind: PosOverflow }"},
      {parse_debug<int64_t>, "-0", "ok 0"},
      {parse_debug<int64_t>, "-", "err ParseIntError { kind: InvalidDigit }"},
      {parse_debug<int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {parse_debug<int64_t>, "-9223372036854775809", "err ParseIntError { kind: NegOverflow }"},
      {parse_debug<int64_t>, "9223372036854775808", "err ParseIntError { kind: PosOverflow }"},
      {parse_debug<NonZero<uint32_t>>, "0", "err ParseIntError { kind: Zero }"},
      {parse_debug<NonZero<size_t>>, "+0", "err ParseIntError { kind: Zero }"},
      {parse_debug<NonZero<uint32_t>>, "7", "ok 7"},
      {parse_debug<NonZero<uint32_t>>, "4294967296", "err ParseIntError { kind: PosOverflow }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.expected) << '"' << c.text << '"';
}

TEST(EnvParse, BooleansAreExactlyLowerCaseTrueOrFalse) {
  EXPECT_EQ(parse_debug<bool>("true"), "ok true");
  EXPECT_EQ(parse_debug<bool>("false"), "ok false");
  for (const char* text : {"TRUE", "True", "1", "yes", "", " true"}) {
    EXPECT_EQ(parse_debug<bool>(text), "err ParseBoolError") << text;
  }
}

TEST(EnvParse, Floats) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"1", "ok 1.0"},
      {"+1.5", "ok 1.5"},
      {"-2.5e-3", "ok -0.0025"},
      {"5.", "ok 5.0"},
      {".5", "ok 0.5"},
      {"1E3", "ok 1000.0"},
      {"1.e2", "ok 100.0"},
      {"1e20", "ok 1e20"},
      {"1e-7", "ok 1e-7"},
      {"inf", "ok inf"},
      {"-Infinity", "ok -inf"},
      {"NaN", "ok NaN"},
      {"1e400", "ok inf"},
      {"0.1", "ok 0.1"},
      {"", "err ParseFloatError { kind: Empty }"},
      {".", "err ParseFloatError { kind: Invalid }"},
      {"+", "err ParseFloatError { kind: Invalid }"},
      {"1e", "err ParseFloatError { kind: Invalid }"},
      {" 1", "err ParseFloatError { kind: Invalid }"},
      {"0x10", "err ParseFloatError { kind: Invalid }"},
      {"nan(1)", "err ParseFloatError { kind: Invalid }"},
      {"1,5", "err ParseFloatError { kind: Invalid }"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_debug<double>(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(parse_debug<float>("0.1"), "ok 0.1");
  EXPECT_EQ(parse_debug<float>("1e39"), "ok inf");
}

TEST(EnvParse, TextAndVersions) {
  EXPECT_EQ(parse_debug<std::string>(""), "ok \"\"");
  EXPECT_EQ(parse_debug<std::string>(" a\"b\\\n"), "ok \" a\\\"b\\\\\\n\"");
  EXPECT_EQ(parse_debug<semver::Version>("1.2.3-rc.1"),
            "ok Version { major: 1, minor: 2, patch: 3, pre: \"rc.1\" }");
  EXPECT_EQ(parse_debug<semver::Version>(" 1.2.3").rfind("err Error(\"", 0), 0u);
}

TEST(EnvParse, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
}

}  // namespace parse_test
}  // namespace
}  // namespace quorva::cmd_util::env
