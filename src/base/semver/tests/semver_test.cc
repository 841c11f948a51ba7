#include "base/semver/semver.h"

#include <gtest/gtest.h>

namespace quorva::semver {
namespace {
namespace semver_test {

TEST(Semver, ParsesAllParts) {
  Version v = Version::parse("1.20.300-rc.1.x-y+build.007");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 300u);
  EXPECT_EQ(v.pre_string(), "rc.1.x-y");
  EXPECT_EQ(v.build_string(), "build.007");
  EXPECT_EQ(v.to_string(), "1.20.300-rc.1.x-y+build.007");
  EXPECT_EQ(v.debug(),
            "Version { major: 1, minor: 20, patch: 300, pre: \"rc.1.x-y\", build: \"build.007\" }");
  EXPECT_EQ(Version::parse("0.0.0").debug(), "Version { major: 0, minor: 0, patch: 0 }");
  EXPECT_EQ(Version::parse("18446744073709551615.0.0").major, UINT64_MAX);
}

TEST(Semver, RefusesMalformedText) {
  for (const char* text : {"",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "1.2.3-",
                           "1.2.3+",
                           "1.2.3-01",
                           "1.2.3-a..b",
                           "1.2.3+a..b",
                           "1.2.3-a_b",
                           " 1.2.3",
                           "1.2.3 ",
                           "v1.2.3",
                           "1.2.x",
                           "-1.2.3",
                           "18446744073709551616.0.0",
                           "1.2.3+build+again"}) {
    EXPECT_THROW(Version::parse(text), ParseError) << text;
  }
}

TEST(Semver, PrecedenceFollowsTheStandard) {
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0",         "10.0.0"};
  for (size_t i = 0; i + 1 < std::size(ordered); i++) {
    Version a = Version::parse(ordered[i]), b = Version::parse(ordered[i + 1]);
    EXPECT_EQ(cmp_precedence(a, b), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(cmp_precedence(b, a), 1);
    EXPECT_LT(a, b);
  }
}

TEST(Semver, BuildMetadataCountsForEqualityButNotPrecedence) {
  Version a = Version::parse("1.2.3+a"), b = Version::parse("1.2.3+b"),
          plain = Version::parse("1.2.3");
  EXPECT_NE(a, b);
  EXPECT_NE(a, plain);
  EXPECT_EQ(cmp_precedence(a, b), 0);
  EXPECT_EQ(cmp_precedence(a, plain), 0);
  EXPECT_EQ(Version::parse("1.2.3-rc.1+x"), Version::parse("1.2.3-rc.1+x"));
  // The total order agrees with equality.
  EXPECT_TRUE(a < b || b < a);
}

}  // namespace semver_test
}  // namespace
}  // namespace quorva::semver
