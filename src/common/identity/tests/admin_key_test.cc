#include "common/identity/admin_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorva::common::identity {
namespace {
namespace admin_key_test {

TEST(AdminKey, RemoveTypePrefix) {
  struct Case {
    std::string_view key;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"prod:happy-otter-123|ey0123", "happy-otter-123|ey0123"},
      {"dev:a:b|enc", "a:b|enc"},  // only up to the first ":" goes
      {"preview:team:proj|enc", "enc"},
      {"PreView:x|enc|more", "enc|more"},
      {"previews:x|enc", "x|enc"},
      {"happy-otter-123|enc", "happy-otter-123|enc"},    // no type word
      {"prod:happy-otter-123", "prod:happy-otter-123"},  // no "|"
      {"name|enc:with:colons", "name|enc:with:colons"},  // ":" only after the "|"
      {":x|enc", "x|enc"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remove_type_prefix_from_admin_key(c.key), c.expected) << c.key;
    EXPECT_EQ(AdminKey(std::string(c.key)).remove_type_prefix().as_str(), c.expected) << c.key;
  }
}

TEST(AdminKey, SplitAndFormat) {
  auto split = split_admin_key("name|enc|with|bars");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->first, "name");
  EXPECT_EQ(split->second, "enc|with|bars");
  EXPECT_EQ(format_admin_key(split->first, split->second), "name|enc|with|bars");
  EXPECT_FALSE(split_admin_key("no-bar").has_value());
  auto empty = split_admin_key("|");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, "");
}

TEST(AdminKey, DeploymentNamePrefix) {
  EXPECT_EQ(remove_type_prefix_from_deployment_name("dev:x:y"), "x:y");
  EXPECT_EQ(remove_type_prefix_from_deployment_name("happy-otter-123"), "happy-otter-123");
  EXPECT_EQ(remove_type_prefix_from_deployment_name(":"), "");
}

}  // namespace admin_key_test
}  // namespace
}  // namespace quorva::common::identity
