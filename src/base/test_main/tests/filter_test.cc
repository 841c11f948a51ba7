#include "base/test_main/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorva::base::test_main {
namespace {
namespace filter_test {

TEST(TestMainFilter, MatchesGoogleTestSyntax) {
  struct Case {
    const char* name;
    const char* filter;
    bool selected;
  };
  const Case cases[] = {
      {"A.b", "*", true},
      {"A.b", "", true},
      {"A.b", "A.b", true},
      {"A.bc", "A.b", false},
      {"A.b", "A.?", true},
      {"A.bc", "A.?", false},
      {"Drivers/X.y/sqlite", "Drivers/X.*/sqlite", true},
      {"Drivers/X.y/postgres", "Drivers/X.*/sqlite", false},
      {"A.RacingFinishes", "*RacingFinishes*", true},
      {"A.b", "B.*:A.*", true},
      {"A.b", "B.*:C.*", false},
      {"A.b", "-A.*", false},
      {"A.b", "*-B.*", true},
      {"A.b", "A.*-A.b", false},
      {"A.b", "A.*-B.*:A.b", false},
      {"A.b", "**b", true},
      {"A.b", "A*b*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches_filter(c.name, c.filter), c.selected) << c.name << " / " << c.filter;
  }
}

TEST(TestMainFilter, SourceIsTheWholePathUnderSrc) {
  EXPECT_TRUE(defined_in("/w/src/app/tests/push_test.cc", "app/tests/push_test.cc"));
  EXPECT_TRUE(defined_in("../../src/app/tests/push_test.cc", "app/tests/push_test.cc"));
  EXPECT_FALSE(defined_in("/w/src/app/tests/xpush_test.cc", "app/tests/push_test.cc"));
  EXPECT_FALSE(defined_in("/w/src/other/app/tests/push_test.cc", "app/tests/push_test.cc"));
  EXPECT_FALSE(defined_in("push_test.cc", "app/tests/push_test.cc"));
}

TEST(TestMainFilter, SelectsOneSourcesTestsWithinTheRunsFilter) {
  const std::vector<TestName> tests = {
      {"Push.Applies", "/w/src/a/tests/push_test.cc"},
      {"Push.RacingFinishes", "/w/src/a/tests/push_test.cc"},
      {"Schema.Checks", "/w/src/a/tests/schema_test.cc"},
  };
  EXPECT_EQ(filter_for_source(tests, "a/tests/push_test.cc", "*"),
            "Push.Applies:Push.RacingFinishes");
  EXPECT_EQ(filter_for_source(tests, "a/tests/push_test.cc", "*Racing*"), "Push.RacingFinishes");
  // The run's filter selects none of this source's tests: nothing runs, as with an executable
  // of its own.
  EXPECT_EQ(filter_for_source(tests, "a/tests/push_test.cc", "Schema.*"), "-*");
  // A source with no test in this executable is a fault of the build.
  EXPECT_EQ(filter_for_source(tests, "a/tests/other_test.cc", "*"), "");
}

}  // namespace filter_test
}  // namespace
}  // namespace quorva::base::test_main
