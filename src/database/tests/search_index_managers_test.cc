#include "database/search_index_managers.h"

#include <gtest/gtest.h>

// g++ 12 reports a false mismatched new/delete when a coroutine's frame allocation is inlined
// into another coroutine (Asio's frames use their own operator new and delete).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/tests/snapshot_test_util.h"
#include "errors/testing.h"

namespace quorva::database {
namespace {

using namespace testing;  // NOLINT
using common::types::IndexId;
using errors::testing::catch_error;
using errors::testing::Caught;

namespace si = common::search_index;

indexing::ParsedIndexDocument text_index(World& world, bool enabled) {
  si::TextIndexSpec spec{value::FieldPath::from_str("body"), {}};
  si::TextIndexSnapshot snapshot{si::TextIndexSnapshotData::multi_segment({}),
                                 Timestamp::from_u64(100), si::TextSnapshotVersion::V2UseStringIds};
  si::TextIndexState state =
      enabled ? si::TextIndexState{si::TextIndexState::SnapshottedAt{std::move(snapshot)}}
              : si::TextIndexState{si::TextIndexState::Backfilling{
                    si::TextBackfillState{{}, std::nullopt, false}}};
  auto doc = world.index_doc(world.users, "search",
                             {bm::IndexConfig::Text{std::move(spec), std::move(state)}});
  return common::document::parse_document<bm::TabletIndexMetadata>(doc);
}

TEST(TextIndexManager, SnapshotInfoErrors) {
  World world;
  const auto printable = common::types::IndexName::from_str("users.search");
  auto enabled = text_index(world, true);
  auto backfilling = text_index(world, false);

  Caught boot =
      catch_error([&] { TextIndexManager::bootstrapping().get_snapshot_info(enabled, printable); });
  EXPECT_EQ(boot.message, "Search indexes bootstrapping and not yet available for use");
  EXPECT_EQ(boot.tag, "SearchIndexesUnavailable");
  const errors::Error e = search_indexes_unavailable_error();
  ASSERT_NE(e.find<errors::ErrorMetadata>(), nullptr);
  EXPECT_EQ(e.find<errors::ErrorMetadata>()->code.kind(),
            errors::ErrorCode::Kind::FeatureTemporarilyUnavailable);

  const TextIndexManager ready = TextIndexManager::ready();
  Caught filling = catch_error([&] { ready.get_snapshot_info(backfilling, printable); });
  EXPECT_EQ(filling.message,
            "Index users.search is currently backfilling and not available to query yet.");
  Caught unknown = catch_error([&] { ready.get_snapshot_info(enabled, printable); });
  EXPECT_EQ(unknown.message, "Search index " + enabled.id().developer_id.internal_id().to_string() +
                                 " not available");
  EXPECT_TRUE(ready.flushable_in_memory_index_sizes().empty());
}

IndexId id(uint8_t n) { return IndexId(internal_id(2, n)); }

// Each row: the sizes of one update (index id, bytes) with limit 100, and whether it wakes.
TEST(SearchFlusherWakeSignals, WakesWhenAnIndexNewlyCrossesTheLimit) {
  struct Step {
    IndexSizes sizes;
    bool wakes;
  };
  const std::vector<Step> steps = {
      {{{id(1), 100}}, false},               // at the limit is not over
      {{{id(1), 101}}, true},                // one byte more
      {{{id(1), 500}}, false},               // still over: no new wake
      {{{id(1), 500}, {id(2), 101}}, true},  // a second index newly over
      {{{id(2), 101}}, false},               // only a removal
      {{{id(2), 101}, {id(1), 200}}, true},  // 1 over again
      {{}, false},                           // everything leaves
  };
  auto signals = SearchFlusherWakeSignals::make();
  uint64_t expected = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    signals->update_index_sizes(true, steps[i].sizes, 100);
    if (steps[i].wakes) ++expected;
    EXPECT_EQ(signals->text().wake_counter(), expected) << "step " << i;
  }
  EXPECT_EQ(signals->vector().wake_counter(), 0u);  // independent of the text signal
}

TEST(SearchFlusherWakeSignals, ReceiversSeeOnlyLaterWakes) {
  auto rt = runtime::TestRuntime::make();
  auto signals = SearchFlusherWakeSignals::make();
  const IndexSizes over = {{id(1), 11}};
  signals->update_index_sizes(false, over, 10);  // before anyone subscribed

  auto receiver = signals->subscribe(false);
  bool woke = false;
  auto waiter = [](SearchFlusherSignal::Receiver& r, bool& out) -> runtime::Future<void> {
    co_await r.changed();
    out = true;
  };
  auto handle = rt->spawn("flusher", waiter(receiver, woke));
  rt->run_until_idle();
  EXPECT_FALSE(woke);
  signals->update_index_sizes(true, over, 10);  // the other kind
  rt->run_until_idle();
  EXPECT_FALSE(woke);
  signals->update_index_sizes(false, {}, 10);
  signals->update_index_sizes(false, over, 10);
  rt->run_until_idle();
  EXPECT_TRUE(woke);

  // A wake with nobody waiting ends the next wait at once.
  signals->update_index_sizes(false, {}, 10);
  signals->update_index_sizes(false, over, 10);
  rt->block_on(receiver.changed());
}

}  // namespace
}  // namespace quorva::database
