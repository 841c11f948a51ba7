// The search source without a text index to search: its version gate, the operations that never
// depend on results, and its errors for a missing index, a missing search filter and an index
// that is not a text index.
#include <gtest/gtest.h>

#include "database/query/search_query.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <optional>
#include <string>
#include <vector>

#include "common/search_index/snapshots.h"
#include "common/search_index/text_index.h"
#include "database/query/index_reads.h"
#include "database/tests/query_test_util.h"

namespace quorva::database::query {
namespace {
namespace query_search_query_test {

using testing::path;
using testing::short_msg_of;
using testing::table_name;

common::query::Search search_of(std::string table, std::string index,
                                std::optional<std::string> text) {
  std::vector<common::query::SearchFilterExpression> filters;
  if (text.has_value()) {
    filters.push_back(common::query::SearchFilterExpression::search(path("body"), *text));
  }
  return common::query::Search{std::move(filters), table_name(table),
                               common::types::IndexName::create(table_name(table), index)};
}

TEST(SearchVersionTest, FuzzySearchFromTheMinimumClientVersionOn) {
  const std::vector<std::pair<std::optional<std::string>, SearchVersion>> cases = {
      {std::nullopt, SearchVersion::V1},
      {"npm-1.6.999", SearchVersion::V1},
      {"npm-1.6.1000", SearchVersion::V2},
      {"npm-1.7.0", SearchVersion::V2},
  };
  for (const auto& [text, expected] : cases) {
    ClientVersionOpt version;
    if (text.has_value()) version = common::version::ClientVersion::parse(*text);
    EXPECT_EQ(SearchQuery::search_version_for(version), expected) << text.value_or("none");
  }
}

class SearchQueryTest : public testing::QueryTest {
 protected:
  errors::Error next_error(Transaction& tx, SearchQuery& s) {
    try {
      run(s.next(tx, std::nullopt));
    } catch (const errors::Error& e) {
      return e;
    }
    ADD_FAILURE() << "expected the search to fail";
    return errors::Error("no error");
  }
};

TEST_F(SearchQueryTest, NeverFedNeverSplitAndFailsWithoutAUsableIndex) {
  create_users({1});
  Transaction tx = begin();

  common::query::Search missing_search = search_of("nope", "search_body", "hello");
  SearchQuery missing(missing_search, StableIndexName::missing(missing_search.index_name),
                      std::nullopt, {});
  EXPECT_THROW(missing.feed(IndexRangeResponse{}), errors::Error);
  EXPECT_FALSE(missing.split_cursor_position().has_value());
  EXPECT_FALSE(missing.is_approaching_data_limit());
  EXPECT_EQ(short_msg_of(next_error(tx, missing)), "IndexNotFoundError");
  EXPECT_FALSE(missing.results().has_value()) << "a failed search leaves the stream unsearched";

  // On an existing table: no search filter at all fails first; then the index lookup.
  auto stable = [&](const common::query::Search& s) {
    return stable_index_name(tx, value::TableNamespace::global(), s.index_name,
                             TableFilter::ExcludePrivateSystemTables);
  };
  common::query::Search no_filter = search_of("users", "search_body", std::nullopt);
  SearchQuery unfiltered(no_filter, stable(no_filter), std::nullopt, {});
  EXPECT_EQ(short_msg_of(next_error(tx, unfiltered)), "MissingSearchFilterError");

  common::query::Search on_users = search_of("users", "search_body", "hello");
  SearchQuery no_index(on_users, stable(on_users), std::nullopt, {});
  EXPECT_EQ(short_msg_of(next_error(tx, no_index)), "IndexNotFoundError");

  // An empty search text has no candidates and needs no index lookup.
  common::query::Search empty = search_of("users", "search_body", "");
  SearchQuery empty_search(empty, stable(empty), std::nullopt, {});
  StreamStep st = run(empty_search.next(tx, std::nullopt));
  ASSERT_NE(st.as_produced(), nullptr);
  EXPECT_FALSE(st.as_produced()->item.has_value());
  ASSERT_TRUE(empty_search.cursor_position().has_value());
  EXPECT_TRUE(empty_search.cursor_position()->is_end());
  EXPECT_FALSE(empty_search.is_approaching_data_limit());
}

runtime::Future<void> add_text_index(Database db) {
  common::bootstrap_model::IndexConfig config{common::bootstrap_model::IndexConfig::Text{
      common::search_index::TextIndexSpec{path("body"), {}},
      common::search_index::TextIndexState{common::search_index::TextIndexState::SnapshottedAt{
          common::search_index::TextIndexSnapshot{
              common::search_index::TextIndexSnapshotData::multi_segment({}),
              sync_types::Timestamp::min(),
              common::search_index::TextSnapshotVersion::V2UseStringIds}}}}};
  common::bootstrap_model::DeveloperIndexMetadata index{
      common::types::IndexName::create(table_name("users"), "search_body"), std::move(config)};
  Transaction tx = co_await db.begin_system();
  co_await bootstrap_model::IndexModel(tx).add_system_index(value::TableNamespace::global(),
                                                            std::move(index));
  const char* source = "add_text_index";
  co_await db.commit_with_write_source(std::move(tx), source);
}

TEST_F(SearchQueryTest, AnEnabledTextIndexIsSearchedOnceTheTextEngineAnswers) {
  create_users({1});
  run(add_text_index(*db_));
  Transaction tx = begin();
  common::query::Search search = search_of("users", "search_body", "hello");
  StableIndexName stable = stable_index_name(tx, value::TableNamespace::global(), search.index_name,
                                             TableFilter::ExcludePrivateSystemTables);
  ASSERT_TRUE(std::holds_alternative<StableIndexName::Physical>(stable.variant()));
  SearchQuery s(search, stable, std::nullopt, {});
  // This server has no text engine yet: the search itself fails, after every check before it
  // passed, and the stream stays unsearched.
  errors::Error e = next_error(tx, s);
  // (Which error depends on how the text search service is set up; here it has no storage.)
  EXPECT_EQ(errors::find_metadata(e), nullptr) << e.display();
  EXPECT_FALSE(s.results().has_value());
}

}  // namespace query_search_query_test
}  // namespace
}  // namespace quorva::database::query
