// Component definition paths and component definition ids.
#include <gtest/gtest.h>

#include "base/error/error.h"
#include "common/components/component_definition_path.h"
#include "common/components/component_id.h"
#include "common/components/component_path.h"

namespace quorva::common::components {
namespace {
namespace definition_path_test {

std::string parse_failure(std::string_view text) {
  try {
    ComponentDefinitionPath::from_str(text);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "";
}

TEST(ComponentDefinitionPaths, AcceptedTextsAreKeptAsReceived) {
  for (std::string text :
       std::vector<std::string>{"", "lib/chat", "../node_modules/pkg/component", "lib//x/", "a/./b",
                                std::string(2048, 'c'), "name with spaces~"}) {
    auto p = ComponentDefinitionPath::from_str(text);
    EXPECT_EQ(p.path(), text);
    EXPECT_EQ(p.to_string(), text);
  }
  EXPECT_EQ(ComponentDefinitionPath::from_str("lib").debug_string(),
            "ComponentDefinitionPath { path: \"lib\" }");
}

TEST(ComponentDefinitionPaths, RefusalsInWalkOrder) {
  std::string long_component = std::string(31, 'x') + "\xC3\xA9" + std::string(2100, 'y');
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"/abs", "Component paths must be relative (/abs is absolute)."},
      {"./lib", "Invalid path component CurDir in ./lib."},
      {".", "Invalid path component CurDir in .."},
      {std::string(2049, 'z'),
       "Path component is too long (2049 > maximum 2048): " + std::string(32, 'z') + "..."},
      // Byte 32 falls inside the two-byte character: the excerpt stops before it.
      {"ok/" + long_component, "Path component is too long (" +
                                   std::to_string(long_component.size()) +
                                   " > maximum 2048): " + std::string(31, 'x') + "..."},
      {"a/b\tc", "Path component b\tc can only include non-control ASCII characters."},
      {"a\\b", "Path component a\\b can only include non-control ASCII characters."},
      {"caf\xC3\xA9", "Path component caf\xC3\xA9 can only include non-control ASCII characters."},
      {"bad\xFF/x", "Path bad\xFF/x has an invalid Unicode character"},
      // The first bad component decides.
      {"a\tb/" + std::string(3000, 'q'),
       "Path component a\tb can only include non-control ASCII "
       "characters."},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_failure(c.text), c.error) << c.text;
}

TEST(ComponentNames, DebugFormAndHash) {
  auto name = ComponentName::from_str("chat");
  EXPECT_EQ(name.debug_string(), "ComponentName(Identifier(\"chat\"))");
  EXPECT_EQ(std::hash<ComponentPath>()(ComponentPath::from_str("a/b")),
            std::hash<ComponentPath>()(ComponentPath::from_str("a/b")));
  EXPECT_EQ(std::move(name).into_string(), "chat");
}

TEST(ComponentDefinitionIds, RootFirstThenByTableAndBytes) {
  std::array<uint8_t, 16> ones;
  ones.fill(1);
  auto root = ComponentDefinitionId::root();
  auto child = ComponentDefinitionId::child(3, ones);
  EXPECT_TRUE(root.is_root());
  EXPECT_FALSE(child.is_root());
  EXPECT_LT(root, child);
  EXPECT_EQ(child.table_number(), 3u);
  EXPECT_EQ(root.internal_id(), std::nullopt);
  EXPECT_THROW(ComponentDefinitionId::child(0, ones), errors::Error);
}

}  // namespace definition_path_test
}  // namespace
}  // namespace quorva::common::components
