#include "events/usage.h"

#include <gtest/gtest.h>

#include <memory>

#include "runtime/testing.h"

namespace quorva::events::usage {
namespace {
namespace usage_test {

using common::components::ComponentId;
using common::components::ComponentName;
using common::components::ComponentPath;
using value::TableName;
using value::TableNamespace;

TableUsageKey key(TableNamespace ns, std::string_view name) {
  return {ns, TableName::from_str(name)};
}

TEST(UsageEventTest, ConvertsTheThreeListsInKeyOrderAndDropsOrphans) {
  std::array<uint8_t, 16> id{};
  id[15] = 7;
  TableNamespace child = TableNamespace::by_component(ComponentId::child(10001, id));
  ComponentPath child_path({ComponentName::from_str("chat")});

  TablesUsage usage;
  // Inserted out of order: the global namespace and then the table name decide the order.
  usage.user_tables.emplace(key(child, "alpha"), std::pair{TableUsage{1, 2, 3}, child_path});
  usage.user_tables.emplace(key(TableNamespace::global(), "zeta"),
                            std::pair{TableUsage{4, 5, 6}, ComponentPath::root()});
  usage.user_tables.emplace(key(TableNamespace::global(), "beta"),
                            std::pair{TableUsage{7, 8, 9}, ComponentPath::root()});
  usage.system_tables.emplace(key(TableNamespace::global(), "_scheduled_functions"),
                              std::pair{TableUsage{10, 0, 11}, ComponentPath::root()});
  usage.virtual_tables.emplace(key(child, "_storage"),
                               std::pair{TableUsage{12, 13, 14}, child_path});
  usage.orphaned_tables.emplace(key(child, "lost"), TableUsage{99, 99, 99});

  UsageEvent event = UsageEvent::from(std::move(usage));
  const CurrentTableStorage* s = event.current_table_storage();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->user_tables, (std::vector<TableStorage>{
                                {"beta", "", 7, 8, 9},
                                {"zeta", "", 4, 5, 6},
                                {"alpha", "chat", 1, 2, 3},
                            }));
  EXPECT_EQ(s->system_tables, (std::vector<TableStorage>{{"_scheduled_functions", "", 10, 0, 11}}));
  EXPECT_EQ(s->virtual_tables, (std::vector<TableStorage>{{"_storage", "chat", 12, 13, 14}}));
  for (const auto* list : {&s->user_tables, &s->system_tables, &s->virtual_tables}) {
    for (const auto& t : *list) EXPECT_NE(t.table_name, "lost");
  }
}

TEST(UsageEventTest, EmptySnapshotGivesThreeEmptyLists) {
  UsageEvent event = UsageEvent::from(TablesUsage{});
  EXPECT_EQ(event, UsageEvent(CurrentTableStorage{}));
}

TEST(NoOpUsageEventLoggerTest, AcceptsAnythingAndShutsDownRepeatedly) {
  auto rt = runtime::TestRuntime::make();
  std::shared_ptr<UsageEventLogger> logger = std::make_shared<NoOpUsageEventLogger>();
  EXPECT_EQ(logger->debug_string(), "NoOpUsageEventLogger");
  rt->block_on(logger->record_async({}));
  std::vector<UsageEvent> many(1000, UsageEvent(CurrentTableStorage{}));
  rt->block_on(logger->record_async(std::move(many)));
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(rt->block_on(logger->shutdown()));
}

}  // namespace usage_test
}  // namespace
}  // namespace quorva::events::usage
