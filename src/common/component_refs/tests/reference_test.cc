// References: parsing, printing, the developer's expression and the order of references.
#include "common/component_refs/reference.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorva::common::components {
namespace {
namespace reference_test {

std::string failure(std::string_view text) {
  try {
    Reference::from_str(text);
  } catch (const errors::Error& e) {
    return e.display();
  }
  return "<parsed>";
}

std::string id_text(uint32_t table, uint8_t fill) {
  std::array<uint8_t, 16> bytes;
  bytes.fill(fill);
  return value::DeveloperDocumentId(value::TableNumber::try_from(table), value::InternalId(bytes))
      .encode();
}

TEST(References, ParseAndPrint) {
  struct Case {
    std::string text;
    std::string printed;  // empty: printed back unchanged
    std::string debug_expression;
  };
  std::string id = id_text(5, 9);
  std::vector<Case> cases = {
      {"_reference/function/messages:send", "_reference/function/messages.js:send",
       "api.messages.send"},
      {"_reference/function/lib/util", "_reference/function/lib/util.js:default",
       "api.lib.util.default"},
      {"_reference/componentArgument", "", "ctx.component.args"},
      {"_reference/componentArgument/config/limit", "", "ctx.component.args.config.limit"},
      {"_reference/childComponent/chat", "", "chat"},
      {"_reference/childComponent/chat/messages/send", "", "chat.messages.send"},
      {"_reference/currentSystemUdfInComponent/" + id, "", "_system." + id},
      {"_reference/currentSystemUdfInComponent/" + id + "/extra",
       "_reference/currentSystemUdfInComponent/" + id, "_system." + id},
  };
  for (const auto& c : cases) {
    auto r = Reference::from_str(c.text);
    EXPECT_EQ(r.to_string(), c.printed.empty() ? c.text : c.printed) << c.text;
    EXPECT_EQ(r.evaluation_time_debug_str(), c.debug_expression) << c.text;
    EXPECT_EQ(Reference::from_str(r.to_string()), r) << c.text;
  }
}

TEST(References, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::vector<Case> cases = {
      {"reference/function/x", "Invalid reference: reference/function/x"},
      {"plain", "Invalid reference: plain"},
      {"", "Invalid reference: "},
      {"_reference", "Invalid reference _reference"},
      {"_reference/unknown/x", "Invalid reference _reference/unknown/x"},
      {"_reference/function", "Invalid reference _reference/function"},
      {"_reference/childComponent", "Invalid reference _reference/childComponent"},
      {"_reference/currentSystemUdfInComponent",
       "Invalid reference "
       "_reference/currentSystemUdfInComponent"},
      // A trailing "/" gives an empty last piece, refused by that piece's own parser.
      {"_reference/componentArgument/", "Identifier cannot be empty"},
      {"_reference/childComponent/", "Identifier cannot be empty"},
      {"_reference/childComponent/chat/a-b",
       "Path component a-b can only contain alphanumeric characters, underscores, or periods."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.error) << c.text;
  // An empty function path fails in the function path parser; an id that is not one in the id
  // decoder.
  EXPECT_NE(failure("_reference/function/"), "<parsed>");
  EXPECT_NE(failure("_reference/currentSystemUdfInComponent/nope").find("Unable to decode ID"),
            std::string::npos);
}

TEST(References, TotalOrder) {
  // Listed in ascending order.
  std::vector<std::string> ordered = {
      "_reference/componentArgument",
      "_reference/componentArgument/x",
      "_reference/componentArgument/x/y",
      "_reference/componentArgument/y",
      // Module paths compare component by component: "a" (of a/b.js) before "a.js".
      "_reference/function/a/b:f",
      "_reference/function/a:f",
      "_reference/function/b:a",
      "_reference/childComponent/A",
      "_reference/childComponent/A/z",
      "_reference/childComponent/b",
      // Table numbers decide before the id bytes.
      "_reference/currentSystemUdfInComponent/" + id_text(1, 0xFF),
      "_reference/currentSystemUdfInComponent/" + id_text(2, 0x00),
  };
  std::vector<Reference> refs;
  for (const auto& t : ordered) refs.push_back(Reference::from_str(t));
  for (size_t i = 0; i + 1 < refs.size(); ++i) {
    EXPECT_LT(refs[i], refs[i + 1]) << ordered[i] << " vs " << ordered[i + 1];
    EXPECT_GT(refs[i + 1], refs[i]);
  }
  auto shuffled = refs;
  std::reverse(shuffled.begin(), shuffled.end());
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, refs);
}

}  // namespace reference_test
}  // namespace
}  // namespace quorva::common::components
