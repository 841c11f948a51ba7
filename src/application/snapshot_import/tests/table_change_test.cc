// The change summary an operator confirms: the worked layout, an empty map, large counts, the
// file-storage suffix, component headings, and the framed message.
#include <gtest/gtest.h>

#include "application/snapshot_import/table_change.h"

namespace quorva::application::snapshot_import {
namespace {
namespace table_change_test {

using common::components::ComponentPath;
using value::TableName;

TEST(TableChanges, Layout) {
  TableChanges one;
  one[{ComponentPath(), TableName::from_str("messages")}] = TableChange{"", 1234, 10, 10, false};
  EXPECT_EQ(render_table_changes(one),
            (std::vector<std::string>{"table    | create | delete   |",
                                      std::string(30, '-'),
                                      "messages | 1,234  | 10 of 10 |"}));
  EXPECT_EQ(render_table_changes({}),
            (std::vector<std::string>{"table | create | delete |", std::string(25, '-')}));

  const std::pair<uint64_t, std::string> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1000000, "1,000,000"}, {18446744073709551615ull, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(format_with_commas(n), text);

  TableChanges mixed;
  mixed[{ComponentPath(), TableName::from_str("_file_storage")}] = TableChange{" files", 0, 3, 3, false};
  mixed[{ComponentPath(), TableName::from_str("users")}] = TableChange{"", 1000000, 0, 5, true};
  mixed[{ComponentPath::from_str("chat"), TableName::from_str("rooms")}] = TableChange{"", 2, 0, 0, false};
  const std::vector<std::string> lines = messages_to_confirm_replace(mixed);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "table         | create    | delete       |",
                       std::string(42, '-'),
                       "_file_storage | 0         | 3 of 3 files |",
                       "users         | 1,000,000 | 0 of 5       |",
                       "\nComponent chat",
                       "table | create | delete |",
                       std::string(25, '-'),
                       "rooms | 2      | 0 of 0 |",
                   }));
  const std::string note =
      "Once the import has started, it will run in the background.\nInterrupting `npx quorva "
      "import` will not cancel it.";
  EXPECT_EQ(message_to_confirm(one), "Import change summary:\ntable    | create | delete   |\n" +
                                         std::string(30, '-') + "\nmessages | 1,234  | 10 of 10 |\n" + note);
  EXPECT_EQ(message_to_confirm({}), note);
}

}  // namespace table_change_test
}  // namespace
}  // namespace quorva::application::snapshot_import
