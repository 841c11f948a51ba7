// The index range source on its own: page sizes, the progress check of fed pages, the missing
// index, cursor narrowing, what a stopped stream records, and what a dropped one reports.
#include <gtest/gtest.h>

#include "database/query/index_range.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <vector>

#include "database/query/index_reads.h"
#include "database/tests/query_test_util.h"

namespace quorva::database::query::index_range {
namespace {
namespace query_index_range_test {

using common::interval::BinaryKey;
using testing::by_a;
using testing::table_name;

class IndexRangeTest : public testing::QueryTest {
 protected:
  IndexRange stream(Transaction& tx, CursorInterval cursors = {},
                    std::optional<uint64_t> max_rows = std::nullopt) {
    StableIndexName stable = stable_index_name(tx, value::TableNamespace::global(), by_a(),
                                               TableFilter::ExcludePrivateSystemTables);
    common::types::IndexedFields fields = indexed_fields(tx, stable, by_a());
    return IndexRange(value::TableNamespace::global(), stable, by_a(), Interval::all(), Order::Asc,
                      fields, std::move(cursors), max_rows, std::nullopt, false, std::nullopt);
  }

  // The index key of the third document of "users.by_a", read in a transaction of its own.
  BinaryKey third_key() {
    Transaction other = begin();
    IndexRange s = stream(other);
    fetch(other, s, std::nullopt);
    for (int i = 0; i < 3; ++i) step(other, s, std::nullopt);
    return *s.cursor_position()->after_key();
  }

  StreamStep step(Transaction& tx, IndexRange& s, std::optional<uint64_t> hint) {
    return run(s.next(tx, hint));
  }

  // Fetches one page for the stream's request through the batch reader and feeds it.
  void fetch(Transaction& tx, IndexRange& s, std::optional<uint64_t> hint) {
    StreamStep st = step(tx, s, hint);
    ASSERT_NE(st.as_needs_fetch(), nullptr);
    std::map<BatchKey, IndexRangeRequest> requests;
    requests.emplace(0, st.as_needs_fetch()->request);
    auto answers = run(index_range_batch(tx, std::move(requests)));
    s.feed(std::get<IndexRangeResponse>(std::move(answers.at(0))));
  }
};

TEST_F(IndexRangeTest, PageSizeFollowsTheHintWithinOneAnd1024) {
  create_users({1});
  Transaction tx = begin();
  const std::vector<std::pair<std::optional<uint64_t>, uint64_t>> cases = {
      {0, 1}, {5000, 1024}, {std::nullopt, 100}, {7, 7}};
  for (const auto& [hint, expected] : cases) {
    IndexRange s = stream(tx);
    StreamStep st = step(tx, s, hint);
    ASSERT_NE(st.as_needs_fetch(), nullptr);
    EXPECT_EQ(st.as_needs_fetch()->request.max_size, expected);
  }
  // The explicit row limit caps the page at what is left of it.
  IndexRange capped = stream(tx, {}, 3);
  EXPECT_EQ(step(tx, capped, 100).as_needs_fetch()->request.max_size, 3u);
}

TEST_F(IndexRangeTest, APageThatDoesNotAdvanceIsRefused) {
  create_users({1, 2});
  Transaction tx = begin();
  // Resuming after key [5]: a page ending after [1] lies before the whole range.
  IndexRange s = stream(tx, CursorInterval{CursorPosition::after(BinaryKey({5})), std::nullopt});
  const Interval before = s.unfetched_interval();
  IndexRangeResponse response;
  response.cursor = CursorPosition::after(BinaryKey({1}));
  try {
    s.feed(std::move(response));
    ADD_FAILURE() << "a page that does not advance was accepted";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "Condition failed: `self.unfetched_interval != new_unfetched_interval`");
  }
  EXPECT_EQ(s.unfetched_interval(), before);
  EXPECT_EQ(s.buffered_rows(), 0u);
  EXPECT_EQ(s.pages_fetched(), 0u);
}

TEST_F(IndexRangeTest, MissingIndexAndEmptyNarrowedIntervalEndAtOnce) {
  create_users({1});
  Transaction tx = begin();
  const uint64_t intervals_before = tx.reads().num_intervals();
  common::types::IndexName nope = common::types::IndexName::create(table_name("nope"), "by_x");
  IndexRange missing(value::TableNamespace::global(), StableIndexName::missing(nope), nope,
                     Interval::all(), Order::Asc, common::types::IndexedFields(),
                     CursorInterval{std::nullopt, CursorPosition::after(BinaryKey({9}))},
                     std::nullopt, std::nullopt, false, std::nullopt);
  StreamStep st = step(tx, missing, std::nullopt);
  ASSERT_NE(st.as_produced(), nullptr);
  EXPECT_FALSE(st.as_produced()->item.has_value());
  EXPECT_EQ(missing.cursor_position(), CursorPosition::after(BinaryKey({9})));
  EXPECT_EQ(tx.reads().num_intervals(), intervals_before);

  // Resuming from the end: no page request.
  IndexRange at_end = stream(tx, CursorInterval{CursorPosition::end(), std::nullopt});
  StreamStep end_step = step(tx, at_end, std::nullopt);
  ASSERT_NE(end_step.as_produced(), nullptr);
  EXPECT_FALSE(end_step.as_produced()->item.has_value());
}

TEST_F(IndexRangeTest, StoppedStreamRecordsOnlyWhatItReturnedAndReportsTheRest) {
  create_users({1, 2, 3, 4, 5, 6, 7, 8, 9});
  const BinaryKey third = third_key();
  Transaction tx = begin();
  const IndexRangeMetricsTotals before = index_range_metrics_totals();
  std::vector<common::index::IndexKeyBytes> keys;
  {
    IndexRange s = stream(tx);
    fetch(tx, s, std::nullopt);
    EXPECT_EQ(s.buffered_rows(), 9u);
    for (int i = 0; i < 2; ++i) {
      StreamStep st = step(tx, s, std::nullopt);
      ASSERT_TRUE(st.as_produced() != nullptr && st.as_produced()->item.has_value());
      EXPECT_EQ(testing::a_of(st.as_produced()->item->first), i + 1);
    }
    const auto& reads = tx.reads().read_set().indexed();
    auto entry = reads.find(*s.tablet_index_name());
    ASSERT_NE(entry, reads.end());
    const BinaryKey* second = s.cursor_position()->after_key();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(entry->second.intervals.contains(second->bytes()));
    // The third document's key was fetched but not returned: not recorded.
    EXPECT_FALSE(entry->second.intervals.contains(third.bytes()));
    EXPECT_EQ(s.rows_read(), 9u);
  }
  const IndexRangeMetricsTotals after = index_range_metrics_totals();
  EXPECT_EQ(after.results_used - before.results_used, 2u);
  EXPECT_EQ(after.results_unused - before.results_unused, 7u);
  EXPECT_EQ(after.pages_fetched - before.pages_fetched, 1u);
}

TEST_F(IndexRangeTest, ApproachingTheDataLimitAtThreeQuartersOfTheRowLimit) {
  create_users({1, 2, 3, 4, 5});
  Transaction tx = begin();
  // Soft limit of an explicit 4 rows: 3.
  IndexRange s = stream(tx, {}, 4);
  fetch(tx, s, 3);
  EXPECT_FALSE(s.is_approaching_data_limit());
  for (int i = 0; i < 3; ++i) step(tx, s, std::nullopt);
  fetch(tx, s, std::nullopt);
  EXPECT_EQ(s.rows_read(), 4u);
  EXPECT_TRUE(s.is_approaching_data_limit());
}

}  // namespace query_index_range_test
}  // namespace
}  // namespace quorva::database::query::index_range
