#include "sync_types/udf_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <unordered_set>

#include "base/error/error.h"
#include "sync_types/identifier.h"
#include "value/heap_size.h"
#include "base/error/testing.h"

namespace quorva::sync_types {
namespace {
namespace udf_path_test {

using errors::testing::error_text;

TEST(Identifier, RuleAndForms) {
  for (const char* ok : {"A", "_a", "a_", "a1", "A_B_9"}) {
    EXPECT_EQ(Identifier::from_str(ok).as_str(), ok);
  }
  EXPECT_EQ(Identifier::min().as_str(), "A");
  // "A" is the smallest: digits and "_" cannot start an identifier.
  EXPECT_LT(Identifier::min(), Identifier::from_str("AA"));
  EXPECT_LT(Identifier::min(), Identifier::from_str("_a"));
  EXPECT_LT(Identifier::min(), Identifier::from_str("a"));
  EXPECT_EQ(Identifier::from_str("ab").debug_string(), "Identifier(\"ab\")");

  const std::string long65(65, 'a');
  const std::string under65(65, '_');
  std::string hyphen100(100, 'a');
  hyphen100[70] = '-';
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "Identifier cannot be empty"},
      {"_", "Identifier _ cannot have exclusively underscores"},
      {"___", "Identifier ___ cannot have exclusively underscores"},
      {"1abc",
       "Invalid first character '1' in 1abc: Identifiers must start with an alphabetic character "
       "or underscore"},
      {"\xc3\xa9t\xc3\xa9",
       "Invalid first character '\xc3\xa9' in \xc3\xa9t\xc3\xa9: Identifiers must start with an "
       "alphabetic character or underscore"},
      {"ab-c",
       "Identifier ab-c has invalid character '-': Identifiers can only contain alphanumeric "
       "characters or underscores"},
      {long65, "Identifier is too long (65 > maximum 64)"},
      {under65, "Identifier is too long (65 > maximum 64)"},
      {hyphen100, "Identifier " + hyphen100 +
                      " has invalid character '-': Identifiers can only contain alphanumeric "
                      "characters or underscores"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text([&] { Identifier::from_str(c.text); }), c.message) << c.text;
    EXPECT_EQ(error_text([&] { FunctionName::from_str(c.text); }), c.message) << c.text;
  }
  EXPECT_EQ(error_text([] { Identifier::from_str(std::string(64, 'a')); }), "<no error>");
}

TEST(UdfPath, ParseSplitsAtTheLastColon) {
  struct Case {
    const char* text;
    const char* module;
    const char* function;  // null: none
  };
  const Case cases[] = {
      {"messages.js:list", "messages.js", "list"},
      {"messages:list", "messages", "list"},
      {"messages", "messages", nullptr},
      {"dir/sub/file.js:fn", "dir/sub/file.js", "fn"},
  };
  for (const auto& c : cases) {
    auto p = UdfPath::from_str(c.text);
    EXPECT_EQ(p.module().as_str(), c.module);
    ASSERT_EQ(p.function_name().has_value(), c.function != nullptr) << c.text;
    if (c.function) {
      EXPECT_EQ(p.function_name()->as_str(), c.function);
    }
    EXPECT_EQ(p.to_string(), c.text);
  }
  EXPECT_EQ(error_text([] { UdfPath::from_str("a:b:c"); }),
            "Path component a:b.js can only contain alphanumeric characters, underscores, or "
            "periods.");
  EXPECT_EQ(error_text([] { UdfPath::from_str("file.js:"); }), "Identifier cannot be empty");
  EXPECT_EQ(error_text([] { UdfPath::from_str(":fn"); }), "Module path  doesn't have a filename.");
  // Both sides bad: the module's error wins.
  EXPECT_EQ(error_text([] { UdfPath::from_str("x.ts:1bad"); }),
            "Module path (x.ts) has an extension that isn't 'js'.");
}

TEST(UdfPath, CanonicalizeAndStrip) {
  struct Case {
    const char* text;
    const char* canonical;
    const char* stripped;
  };
  const Case cases[] = {
      {"messages", "messages.js:default", "messages"},
      {"messages:list", "messages.js:list", "messages:list"},
      {"messages.js:default", "messages.js:default", "messages"},
      {"dir/:run", "dir.js:run", "dir:run"},
  };
  for (const auto& c : cases) {
    auto canonical = CanonicalizedUdfPath::from_str(c.text);
    EXPECT_EQ(canonical.to_string(), c.canonical);
    EXPECT_EQ(canonical.strip().to_string(), c.stripped);
  }
  auto p = CanonicalizedUdfPath::from_str("a/b:f");
  EXPECT_EQ(value::heap_size_of(p), std::string("a/b.js").size() + 1);
}

TEST(UdfPath, EqualityOrderingAndHash) {
  auto c = [](const char* text) { return CanonicalizedUdfPath::from_str(text); };
  EXPECT_EQ(c("dir//f:g"), c("dir/f.js:g"));
  EXPECT_NE(c("f:g"), c("f:h"));
  EXPECT_LT(c("a/b.js:z"), c("a.js:a"));  // the module decides first
  EXPECT_LT(c("a.js:f"), c("a.js:fa"));   // a prefix first
  std::unordered_set<CanonicalizedUdfPath> set{c("dir/./f:g")};
  EXPECT_EQ(set.count(c("dir/f.js:g")), 1u);
  std::map<CanonicalizedUdfPath, int> sorted{{c("b"), 1}, {c("a/b"), 2}, {c("a"), 3}};
  EXPECT_EQ(sorted.begin()->second, 2);
}

TEST(UdfPath, PathComponents) {
  auto fn = FunctionName::from_str("send_1");
  PathComponent pc(fn);
  EXPECT_EQ(pc.as_str(), "send_1");
  EXPECT_EQ(pc.debug_string(), "PathComponent(\"send_1\")");
  EXPECT_EQ(fn.debug_string(), "FunctionName(\"send_1\")");
  EXPECT_EQ(FunctionName::default_export().as_str(), "default");
  std::set<PathComponent> keys{PathComponent::from_str("b"), PathComponent::from_str("a.js")};
  EXPECT_EQ(keys.begin()->as_str(), "a.js");
  // The prefix shown for an over-long component is cut back to a whole character.
  std::string text = std::string(63, 'a') + "\xc3\xa9";
  EXPECT_EQ(error_text([&] { check_valid_path_component(text); }),
            "Path component is too long (65 > maximum 64): " + std::string(63, 'a') + "...");
  EXPECT_EQ(error_text([] { check_valid_path_component(""); }),
            "Path component  must have at least one alphanumeric character.");
}

}  // namespace udf_path_test
}  // namespace
}  // namespace quorva::sync_types
