// Both text forms of the trace-sampling configuration, the rule order, lookups, errors and
// equality.
#include "common/knobs/sampling_config.h"

#include <gtest/gtest.h>

#include "base/error/error.h"
#include "base/log/log.h"

namespace quorva::common::knobs {
namespace {
namespace sampling_config_test {

using log::CapturedLogs;

std::string error_of(std::string_view text) {
  try {
    SamplingConfig::from_str(text);
  } catch (const errors::Error& e) {
    return e.chain();
  }
  return "(parsed)";
}

TEST(SamplingConfig, CompactFormRules) {
  struct Case {
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {"0.5", R"(SamplingConfig { by_regex: [(None, ".*", 0.5)] })"},
      {"a:0.1,/api/=0.2", R"(SamplingConfig { by_regex: [(Some("a"), ".*", 0.1), (None, "/api/", 0.2)] })"},
      {":x=0.3", R"(SamplingConfig { by_regex: [(Some(""), "x", 0.3)] })"},
      {"1", R"(SamplingConfig { by_regex: [(None, ".*", 1.0)] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(SamplingConfig::from_str(c.text).debug(), c.debug) << c.text;
}

TEST(SamplingConfig, CompactFormErrors) {
  struct Case {
    const char* text;
    const char* chain;
  };
  const Case cases[] = {
      {"a:b:c=0.1", "Too many parts a:b:c=0.1"},
      {"x=y=0.1", "Too many parts x=y=0.1"},
      {"i:x=y=0.1", "Too many parts x=y=0.1"},
      {"", "Failed to parse sampling rate: cannot parse float from empty string"},
      {"0.1,", "Failed to parse sampling rate: cannot parse float from empty string"},
      {"x= 0.1", "Failed to parse sampling rate: invalid float literal"},
      {"(=0.1", "Failed to parse name regex: missing ): ("},
      // White space before the brace: read as the compact form.
      {" {\"defaultFraction\":0.5}", "Failed to parse sampling rate: invalid float literal"},
      // Only a text starting with "{" is JSON; an array at the top is the compact form.
      {"[null,null,0.1]", "Failed to parse sampling rate: invalid float literal"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.chain) << c.text;
}

TEST(SamplingConfig, JsonFormOrdersInstancesThenRoutesThenTheCatchAll) {
  auto config = SamplingConfig::from_str(
      R"({"defaultFraction":0.1,"instanceOverrides":{"b":[{"routeRegexp":"x","fraction":1}],)"
      R"("a":[{"routeRegexp":"y","fraction":0}]},"routeOverrides":[{"routeRegexp":"z","fraction":0.2}]})");
  EXPECT_EQ(config.debug(),
            R"(SamplingConfig { by_regex: [(Some("a"), "y", 0.0), (Some("b"), "x", 1.0), )"
            R"((None, "z", 0.2), (None, ".*", 0.1)] })");
  EXPECT_EQ(SamplingConfig::from_str(R"({"defaultFraction":0.5})").debug(),
            R"(SamplingConfig { by_regex: [(None, ".*", 0.5)] })");
  // The array form of an override, null overrides, unknown keys, and a repeated instance name
  // that keeps its last array.
  EXPECT_EQ(SamplingConfig::from_str(R"({"routeOverrides":[["r",0.3]],"defaultFraction":0.4})").debug(),
            R"(SamplingConfig { by_regex: [(None, "r", 0.3), (None, ".*", 0.4)] })");
  EXPECT_EQ(SamplingConfig::from_str(
                R"({"other":[1],"routeOverrides":null,"defaultFraction":0,)"
                R"("instanceOverrides":{"i":[{"routeRegexp":"p","fraction":0.1}],"i":[]}})")
                .debug(),
            R"(SamplingConfig { by_regex: [(None, ".*", 0.0)] })");
}

TEST(SamplingConfig, JsonFormErrors) {
  struct Case {
    const char* text;
    const char* chain_prefix;
  };
  const Case cases[] = {
      {R"({"routeOverrides":[]})",
       "Failed to parse sampling config as JSON: missing field `defaultFraction`"},
      {R"({"defaultFraction":0.1,"defaultFraction":0.2})",
       "Failed to parse sampling config as JSON: duplicate field `defaultFraction`"},
      {R"({"defaultFraction":0.1,"routeOverrides":[{"fraction":0.1}]})",
       "Failed to parse sampling config as JSON: missing field `routeRegexp`"},
      {R"({"defaultFraction":0.1} x)", "Failed to parse sampling config as JSON: trailing characters"},
      {R"({"defaultFraction":0.1,"routeOverrides":[["r"]]})",
       "Failed to parse sampling config as JSON: invalid length 1"},
      {R"({"defaultFraction":"1"})", "Failed to parse sampling config as JSON: invalid type"},
      {R"({"defaultFraction":0.1,"routeOverrides":[{"routeRegexp":"(","fraction":0.1}]})",
       "Invalid route regexp: missing ): ("},
  };
  for (const auto& c : cases) {
    std::string chain = error_of(c.text);
    EXPECT_EQ(chain.rfind(c.chain_prefix, 0), 0u) << c.text << " gave " << chain;
  }
}

TEST(SamplingConfig, OutOfRangeFractionsAreClampedInBothForms) {
  CapturedLogs logs;
  auto json = SamplingConfig::from_str(
      R"({"defaultFraction":2,"instanceOverrides":{"i":[{"routeRegexp":"a","fraction":-1}]},)"
      R"("routeOverrides":[{"routeRegexp":"b","fraction":1.5}]})");
  EXPECT_EQ(json.debug(), R"(SamplingConfig { by_regex: [(Some("i"), "a", 0.0), (None, "b", 1.0), )"
                          R"((None, ".*", 1.0)] })");
  auto compact = SamplingConfig::from_str("x=7,i:-0.5,nan");
  EXPECT_EQ(compact.debug(), R"(SamplingConfig { by_regex: [(None, "x", 1.0), )"
                             R"((Some("i"), ".*", 0.0), (None, ".*", 0.0)] })");
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.level, log::Level::warn);
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Invalid fraction -1 in i: clamping to [0.0, 1.0]",
                          "Invalid fraction 1.5 in b: clamping to [0.0, 1.0]",
                          "Invalid fraction 2 in default: clamping to [0.0, 1.0]",
                          "Invalid fraction 7 in x: clamping to [0.0, 1.0]",
                          "Invalid fraction -0.5 in i: clamping to [0.0, 1.0]",
                          "Invalid fraction nan in .*: clamping to [0.0, 1.0]",
                      }));
}

TEST(SamplingConfig, FirstApplicableRuleDecides) {
  auto config = SamplingConfig::from_str("a:0.1,/api/=0.2,^exact$=0.3");
  struct Case {
    const char* instance;
    const char* route;
    double fraction;
  };
  const Case cases[] = {
      {"a", "/api/x", 0.1},       // the instance rule comes first
      {"b", "/api/x", 0.2},       // another instance skips it
      {"b", "pre/api/post", 0.2}, // unanchored search
      {"b", "exact", 0.3},
      {"b", "not exact", 0.0},    // anchors hold; no rule left
  };
  for (const auto& c : cases)
    EXPECT_EQ(config.fraction_for(c.instance, c.route), c.fraction) << c.instance << c.route;
  // A rule for the empty instance name applies only to it.
  auto empty = SamplingConfig::from_str(":x=0.3");
  EXPECT_EQ(empty.fraction_for("", "x"), 0.3);
  EXPECT_EQ(empty.fraction_for("a", "x"), 0.0);
}

TEST(SamplingConfig, EqualityComparesSourcesAndFractions) {
  EXPECT_EQ(SamplingConfig::from_str("a=0.1"), SamplingConfig::from_str("a=0.10"));
  EXPECT_FALSE(SamplingConfig::from_str("a=0.1") == SamplingConfig::from_str("(a)=0.1"));
  EXPECT_FALSE(SamplingConfig::from_str("a=0.1") == SamplingConfig::from_str("i:a=0.1"));
  EXPECT_FALSE(SamplingConfig::from_str("a=0.1") == SamplingConfig::from_str("a=0.1,0.2"));
  // The JSON catch-all equals a compact ".*" rule.
  EXPECT_EQ(SamplingConfig::from_str(R"({"defaultFraction":0.5})"), SamplingConfig::from_str("0.5"));
}

}  // namespace sampling_config_test
}  // namespace
}  // namespace quorva::common::knobs
