// The usage record of one execution: what each tracking call adds, system tables skipped, the
// first-accounting switch, merging a nested run's record and the flat totals.
#include "database/usage_stats.h"

#include <gtest/gtest.h>

#include "runtime/testing.h"

namespace quorva::database {
namespace {
namespace usage_stats_test {

using common::components::ComponentPath;

value::TableName table(std::string_view name) { return value::TableName::from_str(name); }

TEST(UsageStatsTracker, CountsUnderComponentAndTable) {
  auto tracker = UsageStatsTracker::make();
  const ComponentPath root = ComponentPath::root();
  tracker->track_database_egress(root, table("messages"), 10, false);
  tracker->track_database_egress(root, table("messages"), 5, false);
  tracker->track_database_egress(root, table("_modules"), 99, true);  // system: not counted
  tracker->track_database_egress_rows(root, table("messages"), 2, false);
  tracker->track_database_ingress(root, table("messages"), 7, false);
  tracker->track_database_ingress_index_rows(3, false);
  tracker->track_database_ingress_index_rows(50, true);
  tracker->track_vector_ingress(root, table("docs"), 100, 40, false);
  tracker->track_vector_egress(root, table("docs"), 8);
  tracker->track_vector_query(root, "docs.by_embedding", 1000, 1536);
  tracker->track_text_query(root, "docs.search", 64);
  tracker->track_text_query(root, "docs.search", 36);
  tracker->track_fetch_egress("http://127.0.0.1/x", 11);
  tracker->track_audit_log_egress(4);

  FunctionUsageStats s = tracker->gather_user_stats();
  EXPECT_EQ(s.database_egress,
            (FunctionUsageStats::PerKey{{{root, "messages"}, 15}, {{root, "docs"}, 8}}));
  EXPECT_EQ(s.database_ingress_index_rows, 3u);
  EXPECT_EQ(s.vector_index_ingress.at({root, "docs"}), 40u);
  EXPECT_EQ(s.vector_egress.at({root, "docs"}), 8u);
  EXPECT_EQ(s.text_index_queries.at({root, "docs.search"}), (TextIndexQueryUsage{2, 100}));
  EXPECT_EQ(s.vector_index_queries.at({root, "docs.by_embedding"}),
            (VectorIndexQueryUsage{1, 1000, 1536}));

  AggregatedFunctionUsageStats a = s.aggregate();
  EXPECT_EQ(a.database_read_bytes, 23u);
  EXPECT_EQ(a.database_write_bytes, 7u);
  EXPECT_EQ(a.database_read_documents, 2u);
  EXPECT_EQ(a.database_write_index_rows, 3u);
  EXPECT_EQ(a.vector_storage_write_bytes, 100u);
  EXPECT_EQ(a.vector_index_write_bytes, 40u);
  EXPECT_EQ(a.vector_storage_read_bytes, 8u);
  EXPECT_EQ(a.text_search_query_bytes, 100u);
  EXPECT_EQ(a.vector_search_query_bytes, 1000u);
  EXPECT_EQ(a.network_egress_bytes, 11u);
  EXPECT_EQ(a.audit_log_egress_bytes, 4u);

  // Gathering does not reset the record.
  tracker->track_database_egress(root, table("messages"), 1, false);
  EXPECT_EQ(tracker->gather_user_stats().aggregate().database_read_bytes, 24u);
}

TEST(UsageStatsTracker, CountsFileCallsAndTheirBytes) {
  auto rt = runtime::TestRuntime::make(5);
  auto tracker = UsageStatsTracker::make();
  const ComponentPath root = ComponentPath::root();
  const auto sha = value::Sha256::hash(std::string_view("ab"));
  auto call = rt->block_on(
      tracker->track_storage_call(root, "store", common::types::StorageUuid{}, "text/plain", sha));
  rt->block_on(call->track_storage_ingress(root, "store", 2));
  auto read = rt->block_on(
      tracker->track_storage_call(root, "get range", common::types::StorageUuid{}, {}, sha));
  rt->block_on(read->track_storage_egress(root, "get range", 7));
  rt->block_on(read->track_storage_egress(root, "get range", 3));
  FunctionUsageStats s = tracker->gather_user_stats();
  EXPECT_EQ(s.storage_calls,
            (FunctionUsageStats::PerKey{{{root, "get range"}, 1}, {{root, "store"}, 1}}));
  EXPECT_EQ(s.storage_ingress, (FunctionUsageStats::PerComponent{{root, 2}}));
  EXPECT_EQ(s.storage_egress, (FunctionUsageStats::PerComponent{{root, 10}}));
  EXPECT_EQ(s.aggregate().file_storage_read_bytes, 10u);
  // A call outliving its execution's record counts nowhere.
  tracker.reset();
  rt->block_on(read->track_storage_egress(root, "get range", 1));
}

TEST(UsageStatsTracker, MergesNestedRunsAndHonoursTheIngressSwitch) {
  const ComponentPath root = ComponentPath::root();
  auto nested = UsageStatsTracker::make();
  nested->track_database_ingress(root, table("messages"), 20, false);
  nested->track_text_query(root, "docs.search", 5);

  auto outer = UsageStatsTracker::make();
  outer->without_v1_database_ingress();
  outer->track_database_ingress(root, table("messages"), 9, false);     // switched off
  outer->track_database_ingress_v2(root, table("messages"), 9, false);  // still counted
  outer->track_text_query(root, "docs.search", 1);
  // A nested run's first-accounting ingress is added even into a switched-off record.
  outer->add(nested->gather_user_stats());
  outer->add(nested->gather_user_stats());

  FunctionUsageStats s = outer->gather_user_stats();
  EXPECT_TRUE(s.v1_database_ingress_disabled);
  EXPECT_EQ(s.database_ingress.at({root, "messages"}), 40u);
  EXPECT_EQ(s.database_ingress_v2.at({root, "messages"}), 9u);
  EXPECT_EQ(s.text_index_queries.at({root, "docs.search"}), (TextIndexQueryUsage{3, 11}));
}

}  // namespace usage_stats_test
}  // namespace
}  // namespace quorva::database
