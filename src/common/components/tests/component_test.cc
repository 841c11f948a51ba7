// Component ids and paths.
#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.h"
#include "base/error/testing.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"
#include "errors/error_chain.h"

namespace quorva::common::components {
namespace {
namespace component_test {

using errors::testing::error_text;

std::array<uint8_t, 16> filled(uint8_t b) {
  std::array<uint8_t, 16> a;
  a.fill(b);
  return a;
}

TEST(ComponentIds, Order) {
  auto root = ComponentId::root();
  auto a = ComponentId::child(1, filled(9));
  auto b = ComponentId::child(2, filled(0));
  EXPECT_LT(root, a);
  EXPECT_LT(a, b);  // table number before id bytes
  EXPECT_LT(ComponentId::child(1, filled(1)), a);
  EXPECT_TRUE(root.is_root());
  EXPECT_EQ(a.table_number(), 1u);
  EXPECT_EQ(root.internal_id(), std::nullopt);
  EXPECT_THROW(ComponentId::child(0, filled(0)), errors::Error);
}

TEST(ComponentPaths, ParseDisplayAndNavigate) {
  auto root = ComponentPath::from_str("");
  EXPECT_TRUE(root.is_root());
  EXPECT_EQ(root.to_string(), "");
  EXPECT_EQ(root.serialize(), std::nullopt);
  EXPECT_EQ(root.in_component_str(), "");
  EXPECT_EQ(root.debug_string(), "[]");
  EXPECT_FALSE(root.parent().has_value());
  EXPECT_TRUE(ComponentPath::deserialize(std::nullopt).is_root());
  EXPECT_TRUE(ComponentPath::deserialize(std::string()).is_root());

  auto path = ComponentPath::from_str("tools/chat");
  EXPECT_EQ(path.names().size(), 2u);
  EXPECT_EQ(path.to_string(), "tools/chat");
  EXPECT_EQ(path.debug_string(),
            "[ComponentName(Identifier(\"tools\")), ComponentName(Identifier(\"chat\"))]");
  EXPECT_EQ(path.in_component_str(), " in 'tools/chat'");
  auto parent = path.parent();
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->first.to_string(), "tools");
  EXPECT_EQ(parent->second.as_str(), "chat");
  EXPECT_EQ(root.push(ComponentName::from_str("chat")).to_string(), "chat");
  EXPECT_LT(ComponentPath::from_str("tools"), path);  // a path sorts before its extensions
  EXPECT_LT(ComponentName::min(), ComponentName::from_str("B"));
  EXPECT_LT(ComponentName::min(), ComponentName::from_str("_x"));

  for (const char* bad : {"tools//chat", "/tools", "tools/"}) {
    EXPECT_EQ(error_text([&] { ComponentPath::from_str(bad); }), "Identifier cannot be empty");
    try {
      ComponentPath::deserialize(std::string(bad));
      ADD_FAILURE() << bad;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::is_bad_request(e));
      EXPECT_EQ(errors::short_msg(e), "InvalidComponentPath");
      EXPECT_EQ(errors::msg(e), "Identifier cannot be empty");
    }
  }
}

TEST(ComponentPaths, HeapBytesFollowPushAndParent) {
  std::string long_name(40, 'n');
  auto path = ComponentPath::from_str("a/" + long_name);
  EXPECT_GE(path.names_heap_bytes(), 40u);
  auto parent = path.parent();
  EXPECT_EQ(parent->first.names_heap_bytes(), 0u);
  EXPECT_EQ(parent->first.push(ComponentName::from_str(long_name)).names_heap_bytes(),
            path.names_heap_bytes());
}

}  // namespace component_test
}  // namespace
}  // namespace quorva::common::components
