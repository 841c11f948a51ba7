#include "errors/occ_info.h"

#include <gtest/gtest.h>

namespace quorva::errors {
namespace {
namespace occ_info_test {

TEST(OccInfo, JsonFormKeepsEveryKeyInOrder) {
  struct Case {
    OccInfo info;
    std::string_view want;
  };
  const Case cases[] = {
      {OccInfo{},
       R"({"table_name":null,"document_id":null,"write_source":null,"component_path":null,"retry_count":null})"},
      {OccInfo{"messages", "k57\"x", "a mutation", "widgets/child", 18446744073709551615u},
       R"({"table_name":"messages","document_id":"k57\"x","write_source":"a mutation","component_path":"widgets/child","retry_count":18446744073709551615})"},
      {OccInfo{std::nullopt, "doc", std::nullopt, std::nullopt, 0},
       R"({"table_name":null,"document_id":"doc","write_source":null,"component_path":null,"retry_count":0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.info.to_json_string(), c.want);
    // The value tree prints the same text.
    EXPECT_EQ(json::to_string(c.info.to_json_value()), c.want);
  }
}

}  // namespace occ_info_test
}  // namespace
}  // namespace quorva::errors
