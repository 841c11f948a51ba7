// The page reader and document helpers the query steps use: requests with nothing to read, page
// size caps, per-key answers of a batch, reads by public id and the virtual-table conversion's
// refusals.
#include <gtest/gtest.h>

#include "database/query/index_reads.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <optional>

#include "database/tests/query_test_util.h"

namespace quorva::database::query {
namespace {
namespace query_index_reads_test {

using testing::by_a;
using testing::short_msg_of;
using testing::table_name;

class IndexReadsTest : public testing::QueryTest {};

TEST_F(IndexReadsTest, BatchAnswersEveryKeyOnItsOwn) {
  create_users({1, 2, 3});
  Transaction tx = begin();
  StableIndexName users = stable_index_name(tx, value::TableNamespace::global(), by_a(),
                                            TableFilter::ExcludePrivateSystemTables);
  common::types::IndexName nope = common::types::IndexName::create(table_name("nope"), "by_x");
  // A tablet the mapping does not know.
  common::types::TabletIndexName unknown =
      users.tablet_index_name()->map_table([](const value::TabletId&) {
        value::TabletId t;
        t.bytes.fill(0xAB);
        return t;
      });

  EXPECT_EQ(
      start_index_range(tx, IndexRangeRequest{Interval::all(), users, Order::Asc, 5000})->max_size,
      1024u);

  std::map<BatchKey, IndexRangeRequest> requests;
  requests.emplace(1, IndexRangeRequest{Interval::all(), users, Order::Desc, 2});
  requests.emplace(2, IndexRangeRequest{Interval::empty(), users, Order::Asc, 10});
  requests.emplace(
      3, IndexRangeRequest{Interval::all(), StableIndexName::missing(nope), Order::Asc, 10});
  requests.emplace(
      4, IndexRangeRequest{Interval::all(), StableIndexName::physical(unknown), Order::Asc, 10});
  std::map<BatchKey, IndexRangeResult> answers = run(index_range_batch(tx, std::move(requests)));
  ASSERT_EQ(answers.size(), 4u);
  const auto& page = std::get<IndexRangeResponse>(answers.at(1));
  ASSERT_EQ(page.page.size(), 2u);
  EXPECT_FALSE(page.cursor.is_end()) << "a page that stopped early ends after its last row";
  for (BatchKey nothing : {2, 3}) {
    const auto& empty = std::get<IndexRangeResponse>(answers.at(nothing));
    EXPECT_TRUE(empty.page.empty());
    EXPECT_TRUE(empty.cursor.is_end());
  }
  EXPECT_TRUE(std::holds_alternative<errors::Error>(answers.at(4)));
}

TEST_F(IndexReadsTest, ReadsByIdAndVirtualConversionRefusals) {
  create_users({1});
  Transaction tx = begin();
  DeveloperQuery q = build(tx, testing::range_from(0, Order::Asc), QueryPaging::unpaged());
  auto first =
      run([](Transaction& tx, DeveloperQuery& q) -> runtime::Future<std::optional<DocumentAndTs>> {
        QueryBatch batch;
        batch.emplace(0, std::make_pair(&q, std::nullopt));
        auto results = co_await query_batch_next(std::move(batch), tx);
        co_return std::get<std::optional<DocumentAndTs>>(std::move(results.at(0)));
      }(tx, q));
  ASSERT_TRUE(first.has_value());
  const value::DeveloperDocumentId id = first->first.id;

  std::optional<DocumentAndTs> by_id =
      run(get_with_ts(tx, value::TableNamespace::global(), id, std::nullopt));
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ(by_id->first, first->first);
  // A table number no table of the namespace has.
  value::DeveloperDocumentId stray(value::TableNumber::try_from(9999), id.internal_id());
  EXPECT_FALSE(run(get_with_ts(tx, value::TableNamespace::global(), stray, std::nullopt)));

  common::document::ResolvedDocument doc =
      first->first.to_resolved(q.root().tablet_index_name()->table());
  try {
    run(system_to_virtual_doc(tx, doc, std::nullopt));
    ADD_FAILURE() << "converted without a client version";
  } catch (const errors::Error& e) {
    EXPECT_EQ(short_msg_of(e), "InvalidClientVersion");
  }
  try {
    run(system_to_virtual_doc(tx, doc, common::version::ClientVersion::parse("npm-1.20.0")));
    ADD_FAILURE() << "converted a table without a converter";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(), "System document cannot be converted to a virtual document");
  }
}

}  // namespace query_index_reads_test
}  // namespace
}  // namespace quorva::database::query
