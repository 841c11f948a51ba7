// Runs with MIN_NPM_VERSION_FOR_FUZZY_SEARCH=2.0.0-beta.1 (a version: used) and
// MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS=1.28 (not a strict version: the default stays).
#include <gtest/gtest.h>

#include "common/version/version_knobs.h"

namespace quorva::common::version {
namespace {

TEST(VersionKnobs, EnvironmentOverridesAndInvalidValues) {
  EXPECT_EQ(MIN_NPM_VERSION_FOR_FUZZY_SEARCH.get(), semver::Version::parse("2.0.0-beta.1"));
  EXPECT_EQ(MIN_NPM_VERSION_FOR_TRANSITION_CHUNKS.get(), semver::Version::parse("1.28.0"));
}

TEST(VersionKnobs, MalformedBuiltInDefaultStopsTheProcess) {
  EXPECT_DEATH(readers::SemverText::read("QUORVA_TEST_UNSET_VERSION", "1.28"), "Invalid version");
}

}  // namespace
}  // namespace quorva::common::version
