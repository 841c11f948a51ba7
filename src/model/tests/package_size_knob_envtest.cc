// The push size check with `MAX_ZIPPED_PACKAGES_SIZE` set to 1000 (this program's environment):
// the zipped limit follows the knob, the unzipped one stays fixed.
#include <gtest/gtest.h>

#include "errors/testing.h"
#include "model/source_packages/types.h"

namespace quorva::model::source_packages {
namespace {

TEST(SizeCheckKnob, ZippedLimitFollowsTheKnob) {
  EXPECT_FALSE(errors::testing::catch_error([] {
                 PackageSize{999, 229999999}.verify_size();
               }).thrown);
  auto c = errors::testing::catch_error([] { PackageSize{1000, 0}.verify_size(); });
  EXPECT_EQ(c.message,
            "Total module size exceeded the zipped maximum (1000 B > maximum size 1000 B)");
  EXPECT_EQ(c.tag, "ModulesTooLarge");
}

}  // namespace
}  // namespace quorva::model::source_packages
