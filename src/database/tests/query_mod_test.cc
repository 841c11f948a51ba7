// Queries run through the database handle on a real SQLite file: index ranges with filters and
// limits in both orders, paginated by cursors across many small pages, over committed documents
// and the transaction's own pending writes; scan limits; cursors bound to their query; split
// cursors; batches and the resolved query helpers.
#include <gtest/gtest.h>

#include "database/query/mod.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// g++ 12 sees optional cursors passed as std::nullopt as maybe uninitialized.
#if !defined(__clang__)  // a g++ warning
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <map>
#include <optional>
#include <vector>

#include "common/errors/js_error.h"
#include "database/query/filter.h"
#include "database/query/index_range.h"
#include "database/tests/query_test_util.h"

namespace quorva::database::query {
namespace {
namespace query_mod_test {

using common::query::Order;
using common::query::Query;
using testing::a_of;
using testing::by_a;
using testing::field_eq;
using testing::range_from;
using testing::short_msg_of;
using testing::table_name;

class QueryModTest : public testing::QueryTest {
 protected:
  // Runs `query` (with a trailing limit of `page`) page by page, each page resuming from the
  // previous page's cursor, until a page comes back empty. Pages are fetched two rows at a time.
  std::vector<std::vector<int64_t>> paginate(Transaction& tx, const Query& query, uint64_t page) {
    std::vector<std::vector<int64_t>> pages;
    std::optional<Cursor> cursor;
    for (int i = 0; i < 20; ++i) {
      Query q = query;
      q.limit(page);
      DeveloperQuery dq = build(tx, q, QueryPaging::from_cursor(cursor));
      EXPECT_EQ(dq.cursor(), cursor) << "before the first step the cursor is the start cursor";
      std::vector<int64_t> rows = drain(tx, dq, 2);
      cursor = dq.cursor();
      EXPECT_TRUE(cursor.has_value());
      if (!rows.empty()) pages.push_back(rows);
      // A page cut off by its limit stops after its last row; one that reached the end of the
      // range ends the pagination.
      if (cursor->position.is_end()) {
        EXPECT_LT(rows.size(), page);
        return pages;
      }
      EXPECT_EQ(rows.size(), page);
    }
    ADD_FAILURE() << "pagination did not end";
    return pages;
  }
};

TEST_F(QueryModTest, FilteredLimitedRangesPageThroughCommittedAndPendingRowsInBothOrders) {
  create_users({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Transaction tx = begin();
  // Pending writes of this transaction: a new odd row, a deleted odd row and an even row made
  // odd by a replace.
  run(testing::insert_doc(tx, "users", testing::int_object({{"a", 11}, {"b", 1}})));
  run([](Transaction& tx) -> runtime::Future<void> {
    Query all = Query::full_table_scan(table_name("users"), Order::Asc);
    ResolvedQuery q =
        ResolvedQuery::new_bounded(tx, value::TableNamespace::global(), all, QueryPaging::unpaged(),
                                   std::nullopt, TableFilter::ExcludePrivateSystemTables);
    while (auto doc = co_await q.next(tx, std::nullopt)) {
      const int64_t a = *doc->value().get("a")->as_int64();
      if (a == 3) co_await tx.delete_inner(doc->id());
      if (a == 6) {
        value::QuorvaObject odd = testing::int_object({{"a", 6}, {"b", 1}});
        co_await tx.replace_inner(doc->id(), std::move(odd));
      }
    }
  }(tx));

  Query odd_from_2 = range_from(2, Order::Asc).filter(field_eq("b", 1));
  EXPECT_EQ(paginate(tx, odd_from_2, 2), (std::vector<std::vector<int64_t>>{{5, 6}, {7, 9}, {11}}));
  Query odd_desc = range_from(2, Order::Desc).filter(field_eq("b", 1));
  EXPECT_EQ(paginate(tx, odd_desc, 2), (std::vector<std::vector<int64_t>>{{11, 9}, {7, 6}, {5}}));

  // A page of three whose rows all fail the filter but one: the filter keeps pulling pages.
  Query even = range_from(1, Order::Asc).filter(field_eq("b", 0));
  EXPECT_EQ(paginate(tx, even, 3), (std::vector<std::vector<int64_t>>{{2, 4, 8}, {10}}));
}

TEST_F(QueryModTest, OperatorOrderDecidesWhatALimitCounts) {
  create_users({1, 2, 3, 4});
  Transaction tx = begin();
  // [filter b == 0, limit 1]: the first passing document.
  DeveloperQuery filter_then_limit = build(
      tx, range_from(0, Order::Asc).filter(field_eq("b", 0)).limit(1), QueryPaging::unpaged());
  EXPECT_EQ(drain(tx, filter_then_limit), (std::vector<int64_t>{2}));
  // [limit 1, filter b == 0]: only the source's first document, which fails the filter.
  DeveloperQuery limit_then_filter = build(
      tx, range_from(0, Order::Asc).limit(1).filter(field_eq("b", 0)), QueryPaging::unpaged());
  EXPECT_EQ(drain(tx, limit_then_filter), (std::vector<int64_t>{}));
  // Unpaged queries never produce a cursor.
  EXPECT_FALSE(filter_then_limit.cursor().has_value());
  // A limit of 0 ends at once and reads nothing.
  const uint64_t intervals_before = tx.reads().num_intervals();
  DeveloperQuery zero = build(tx, range_from(0, Order::Asc).limit(0), QueryPaging::unpaged());
  EXPECT_EQ(drain(tx, zero), (std::vector<int64_t>{}));
  EXPECT_EQ(tx.reads().num_intervals(), intervals_before);
}

// A filter asks its source for pages of the caller's hint, but never for fewer than 100 rows;
// the page size changes how often the source reads, never what the query returns.
TEST_F(QueryModTest, FilterPassesLargeHintsToItsSource) {
  std::vector<int64_t> values, odd;
  for (int64_t a = 0; a < 300; ++a) {
    values.push_back(a);
    if (a % 2 == 1) odd.push_back(a);
  }
  create_users(values);
  struct Case {
    std::optional<uint64_t> hint;
    uint64_t filter_hint;
    uint64_t pages;  // a full page is followed by one more read that finds the end
  };
  const Case cases[] = {
      {std::nullopt, 100, 4}, {2, 100, 4}, {100, 100, 4}, {150, 150, 3}, {1024, 1024, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter::filter_prefetch(c.hint), c.filter_hint);
    Transaction tx = begin();
    DeveloperQuery dq =
        build(tx, range_from(0, Order::Asc).filter(field_eq("b", 1)), QueryPaging::unpaged());
    EXPECT_EQ(drain(tx, dq, c.hint), odd) << c.filter_hint;
    const auto& source = std::get<index_range::IndexRange>(dq.root().source());
    EXPECT_EQ(source.pages_fetched(), c.pages) << c.filter_hint;
    EXPECT_EQ(source.rows_read(), values.size());
  }
}

TEST_F(QueryModTest, FilterThatIsNotBooleanFailsWithEvalError) {
  create_users({1, 2});
  Transaction tx = begin();
  Query q = range_from(0, Order::Asc).filter(common::query::Expression::field(testing::path("a")));
  DeveloperQuery dq = build(tx, q, QueryPaging::unpaged());
  errors::Error e = drain_error(tx, dq);
  EXPECT_EQ(short_msg_of(e), "EvalError") << e.display();
}

TEST_F(QueryModTest, ScanLimitsEndWithPaginationLimitOnlyWithoutAnEndCursor) {
  create_users({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Transaction tx = begin();
  Query all = Query::full_table_scan(table_name("users"), Order::Asc);

  DeveloperQuery rows_capped = build(tx, all, QueryPaging::from_cursor(std::nullopt, 4));
  errors::Error rows_error = drain_error(tx, rows_capped, 3);
  const errors::ErrorMetadata* md = errors::find_metadata(rows_error);
  ASSERT_NE(md, nullptr) << rows_error.display();
  EXPECT_EQ(md->code, errors::ErrorCode::Kind::PaginationLimit);
  EXPECT_EQ(md->short_msg.str(), "QueryScannedTooManyDocumentsError");
  EXPECT_EQ(md->msg.str(), "Query scanned too many documents (fetched 4).");

  DeveloperQuery bytes_capped =
      build(tx, all, QueryPaging::from_cursor(std::nullopt, std::nullopt, 1));
  errors::Error bytes_error = drain_error(tx, bytes_capped);
  EXPECT_EQ(short_msg_of(bytes_error), "QueryScannedTooMuchDataError") << bytes_error.display();
  EXPECT_EQ(errors::find_metadata(bytes_error)->code, errors::ErrorCode::Kind::PaginationLimit);

  // The same limits with an end cursor: a known page is re-read in full.
  DeveloperQuery first = build(tx, all, QueryPaging::from_cursor(std::nullopt));
  EXPECT_EQ(drain(tx, first).size(), 10u);
  DeveloperQuery replay =
      build(tx, all, QueryPaging::between_cursors(std::nullopt, first.cursor(), 4, 1));
  EXPECT_EQ(drain(tx, replay, 3).size(), 10u);
}

TEST_F(QueryModTest, CursorsAreRefusedByAnyOtherQuery) {
  create_users({1, 2, 3, 4, 5});
  Transaction tx = begin();
  Query base = range_from(1, Order::Asc).filter(field_eq("b", 1));
  DeveloperQuery q = build(tx, Query(base).limit(1), QueryPaging::from_cursor(std::nullopt));
  EXPECT_EQ(drain(tx, q), (std::vector<int64_t>{1}));
  std::optional<Cursor> cursor = q.cursor();
  ASSERT_TRUE(cursor.has_value());

  std::vector<Query> others = {
      base,                                                          // limit dropped
      range_from(1, Order::Desc).filter(field_eq("b", 1)).limit(1),  // order changed
      range_from(1, Order::Asc).filter(field_eq("b", 0)).limit(1),   // filter changed
      Query::full_table_scan(table_name("users"), Order::Asc).limit(1),
  };
  for (const Query& other : others) {
    for (bool as_end : {false, true}) {
      try {
        build(tx, other,
              as_end ? QueryPaging::between_cursors(std::nullopt, cursor)
                     : QueryPaging::from_cursor(cursor));
        ADD_FAILURE() << "a cursor of another query was accepted";
      } catch (const errors::Error& e) {
        const errors::ErrorMetadata* md = errors::find_metadata(e);
        ASSERT_NE(md, nullptr);
        EXPECT_EQ(md->short_msg.str(), "InvalidCursor");
        EXPECT_EQ(md->msg.str(),
                  "InvalidCursor: Tried to run a query starting from a cursor, but it looks like "
                  "this cursor is from a different query.");
        const errors::JsError* js = e.find<errors::JsError>();
        ASSERT_NE(js, nullptr);
        ASSERT_TRUE(js->custom_data.has_value());
        EXPECT_EQ(js->custom_data->as_object()->get("paginationError")->as_string()->as_str(),
                  "InvalidCursor");
      }
    }
  }
  // The same query resumes from it.
  DeveloperQuery resumed = build(tx, Query(base).limit(1), QueryPaging::from_cursor(cursor));
  EXPECT_EQ(drain(tx, resumed), (std::vector<int64_t>{3}));
  // A cursor at the end gives a query that ends at once.
  DeveloperQuery all = build(tx, Query(base).limit(10), QueryPaging::from_cursor(std::nullopt));
  EXPECT_EQ(drain(tx, all), (std::vector<int64_t>{1, 3, 5}));
  DeveloperQuery at_end = build(tx, Query(base).limit(10), QueryPaging::from_cursor(all.cursor()));
  EXPECT_TRUE(all.cursor()->position.is_end());
  EXPECT_EQ(drain(tx, at_end), (std::vector<int64_t>{}));
}

TEST_F(QueryModTest, SplitCursorIsTheMiddleOfWhatWasReturned) {
  create_users({1, 2, 3, 4, 5, 6});
  Transaction tx = begin();
  Query q = range_from(1, Order::Asc).limit(5);
  DeveloperQuery between = build(tx, q, QueryPaging::between_cursors(std::nullopt, std::nullopt));
  DeveloperQuery two = build(tx, range_from(1, Order::Asc).limit(2),
                             QueryPaging::between_cursors(std::nullopt, std::nullopt));
  EXPECT_EQ(drain(tx, two).size(), 2u);
  EXPECT_FALSE(two.split_cursor().has_value());
  EXPECT_EQ(drain(tx, between), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  std::optional<Cursor> split = between.split_cursor();
  ASSERT_TRUE(split.has_value());
  // Resuming from the split point gives the rows after the third.
  DeveloperQuery after_split = build(tx, q, QueryPaging::from_cursor(split));
  EXPECT_EQ(drain(tx, after_split), (std::vector<int64_t>{4, 5, 6}));
  // No split tracking without an end-cursor paging.
  DeveloperQuery from = build(tx, q, QueryPaging::from_cursor(std::nullopt));
  drain(tx, from);
  EXPECT_FALSE(from.split_cursor().has_value());
}

TEST_F(QueryModTest, BatchesAdvanceEveryQueryByOneResult) {
  create_users({1, 2, 3});
  Transaction tx = begin();
  DeveloperQuery asc = build(tx, range_from(0, Order::Asc), QueryPaging::unpaged());
  DeveloperQuery desc = build(tx, range_from(0, Order::Desc), QueryPaging::unpaged());
  // A table that does not exist: the end at once, no error.
  DeveloperQuery missing =
      build(tx, Query::full_table_scan(table_name("nope"), Order::Asc), QueryPaging::unpaged());
  EXPECT_FALSE(missing.root().tablet_index_name().has_value());
  std::map<BatchKey, QueryResult> results =
      run([](Transaction& tx, DeveloperQuery& a, DeveloperQuery& d,
             DeveloperQuery& m) -> runtime::Future<std::map<BatchKey, QueryResult>> {
        QueryBatch batch;
        batch.emplace(1, std::make_pair(&a, std::optional<uint64_t>(1)));
        batch.emplace(2, std::make_pair(&d, std::nullopt));
        batch.emplace(3, std::make_pair(&m, std::nullopt));
        co_return co_await query_batch_next(std::move(batch), tx);
      }(tx, asc, desc, missing));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(a_of(std::get<std::optional<DocumentAndTs>>(results.at(1))->first), 1);
  EXPECT_EQ(a_of(std::get<std::optional<DocumentAndTs>>(results.at(2))->first), 3);
  EXPECT_FALSE(std::get<std::optional<DocumentAndTs>>(results.at(3)).has_value());
  ASSERT_TRUE(missing.root().cursor_position().has_value());
  EXPECT_TRUE(missing.root().cursor_position()->is_end());

  // An empty batch answers nothing.
  EXPECT_TRUE(run(query_batch_next(QueryBatch{}, tx)).empty());
}

TEST_F(QueryModTest, ResolvedQueriesBindToTheTabletAndExpectAtMostOne) {
  create_users({1, 2, 3});
  Transaction tx = begin();
  auto resolved = [&](Query q) {
    return ResolvedQuery::new_bounded(tx, value::TableNamespace::global(), std::move(q),
                                      QueryPaging::unpaged(), std::nullopt,
                                      TableFilter::ExcludePrivateSystemTables);
  };
  ResolvedQuery one = resolved(range_from(2, Order::Asc).filter(field_eq("a", 2)));
  std::optional<common::document::ResolvedDocument> doc = run(one.expect_at_most_one(tx));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc->value().get("a")->as_int64(), 2);
  EXPECT_EQ(run(tx.get(doc->id())), doc) << "bound to the table's tablet";

  ResolvedQuery two = resolved(range_from(2, Order::Asc));
  EXPECT_THROW(run(two.expect_at_most_one(tx)), errors::Error);
  ResolvedQuery none = resolved(range_from(9, Order::Asc));
  EXPECT_FALSE(run(none.expect_at_most_one(tx)).has_value());
  ResolvedQuery missing = resolved(Query::full_table_scan(table_name("nope"), Order::Asc));
  EXPECT_FALSE(run(missing.next(tx, std::nullopt)).has_value());
}

TEST_F(QueryModTest, BuildErrors) {
  create_users({1});
  Transaction tx = begin();
  try {
    build(tx, Query::full_table_scan(table_name("_index"), Order::Asc), QueryPaging::unpaged());
    ADD_FAILURE() << "a full scan of _index was built";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.display(),
              "`_index` can't be queried via .collect() since it doesn't have by_creation_time "
              "index. Please query via by_id index.");
  }
  // An index the table does not have.
  common::query::IndexRange bad{
      common::types::IndexName::create(table_name("users"), "by_z"), {}, Order::Asc};
  try {
    build(tx, Query::index_range(bad), QueryPaging::unpaged());
    ADD_FAILURE() << "a query on a missing index was built";
  } catch (const errors::Error& e) {
    EXPECT_EQ(short_msg_of(e), "IndexNotFoundError") << e.display();
  }
  // A range that does not compile against the index's fields.
  common::query::IndexRange wrong_field{
      by_a(),
      {common::query::IndexRangeExpression::eq(
          testing::path("c"), common::types::MaybeValue(value::QuorvaValue::int64(1)))},
      Order::Asc};
  EXPECT_THROW(build(tx, Query::index_range(wrong_field), QueryPaging::unpaged()), errors::Error);
}

}  // namespace query_mod_test
}  // namespace
}  // namespace quorva::database::query
