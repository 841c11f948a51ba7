// The export filter resolved against a freshly bootstrapped snapshot (system tables only).
#include <gtest/gtest.h>

#include "common/types/streaming_export/selection.h"
#include "database/tests/bootstrap_model_test_util.h"
#include "streaming_export/resolved_filter.h"

namespace quorva::streaming_export {
namespace {
namespace resolved_filter_test {

namespace se = common::types::streaming_export;

TEST(ResolvedFilter, SystemTablesOnlyWhenAskedEachWithItsByIdIndex) {
  database::testing::FreshDatabase db;
  const database::Snapshot& snapshot = db.snapshot();
  // Both callers leave system tables out: a deployment without user tables resolves to nothing.
  EXPECT_TRUE(ResolvedStreamingExportFilter::resolve(snapshot, {{}, true, false}).tables().empty());

  const auto all = ResolvedStreamingExportFilter::resolve(snapshot, {{}, true, true});
  const auto by_id = snapshot.index_registry.by_id_indexes();
  ASSERT_FALSE(all.tables().empty());
  for (const auto& [tablet, index] : all.tables()) EXPECT_EQ(by_id.at(tablet), index);
  EXPECT_EQ(all.tables().size(), snapshot.table_mapping().iter().size());

  // A selection that excludes everything, and one that names a single system table.
  se::Selection none;
  none.other = se::Inclusion::Excluded;
  EXPECT_TRUE(ResolvedStreamingExportFilter::resolve(
                  snapshot, {database::StreamingExportSelection::try_from(none), true, true})
                  .tables()
                  .empty());
  const auto named = all.named(snapshot);
  ASSERT_EQ(named.size(), all.tables().size());
  const std::string one(named.front().table.as_str());
  se::SelectionArg arg{se::SelectionArg::SingleTable{one, std::nullopt}};
  const auto single = ResolvedStreamingExportFilter::resolve(
      snapshot,
      {database::StreamingExportSelection::try_from(std::move(arg).into_selection()), true, true});
  ASSERT_EQ(single.tables().size(), 1u);
  EXPECT_EQ(single.tables().begin()->first, named.front().tablet_id);

  // The names of the tablets a cursor did not hold.
  std::map<value::TabletId, std::pair<ComponentPath, value::TableName>> names;
  for (const NamedTable& t : named) names.emplace(t.tablet_id, std::make_pair(t.component, t.table));
  const auto rest = names_not_in(names, {named.front().tablet_id});
  ASSERT_EQ(rest.size(), named.size() - 1);
  EXPECT_EQ(rest.front().second, named[1].table);
}

}  // namespace resolved_filter_test
}  // namespace
}  // namespace quorva::streaming_export
