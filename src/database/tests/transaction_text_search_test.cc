// The search services a transaction holds: pending writes laid over a private copy of the text
// index state, the storage check, the index state's refusals, and the service of bare snapshots.
#include "database/transaction_text_search.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <memory>

#include "errors/testing.h"
#include "indexing/tests/test_util.h"

namespace quorva::database {
namespace {

namespace it = indexing::testing;
using errors::testing::catch_error;
using value::QuorvaValue;

class TextSearchTest : public ::testing::Test {
 protected:
  it::Tables t;
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make();
  std::vector<common::document::ResolvedDocument> index_docs = [this] {
    auto docs = it::standard_index_docs(t);
    docs.push_back(it::index_doc(t, 7, t.users, "search", it::text_config(true, "name", {})));
    return docs;
  }();
  indexing::IndexRegistry registry = it::bootstrap_from(t, index_docs);
  indexing::SharedIndexDocument search_index = std::make_shared<indexing::ParsedIndexDocument>(
      registry.get_enabled(common::types::TabletIndexName::create(t.users, "search"))->metadata());
  common::query::InternalSearch search{{},
                                       value::TableName::from_str("users"),
                                       common::types::TabletIndexName::create(t.users, "search")};
  std::vector<DocumentUpdate> pending = [this] {
    auto doc = it::user_doc(t, t.users, 1, it::obj({{"name", QuorvaValue::string("hi")}}));
    return std::vector<DocumentUpdate>{DocumentUpdate{doc.id(), std::nullopt, doc}};
  }();

  std::string run_search(TransactionTextSnapshot& snapshot) {
    return catch_error([&] {
             rt->block_on(snapshot.search(search_index, search, SearchVersion::V2, pending));
           })
        .message;
  }
};

TEST_F(TextSearchTest, ManagerSnapshotChecksStorageThenIndexState) {
  auto cell = std::make_shared<SearchStorageCell>();
  TextIndexManagerSnapshot bootstrapping(registry, TextIndexManager::bootstrapping(), nullptr,
                                         cell);
  // The storage must be open before any search runs.
  EXPECT_EQ(run_search(bootstrapping), "search_storage not initialized");
  EXPECT_TRUE(cell->set(std::make_shared<SearchStorage>()));
  EXPECT_FALSE(cell->set(std::make_shared<SearchStorage>()));
  EXPECT_EQ(run_search(bootstrapping),
            "Search indexes bootstrapping and not yet available for use");
  TextIndexManagerSnapshot ready(registry, TextIndexManager::ready(), nullptr, cell);
  EXPECT_EQ(run_search(ready),
            "Search index " + it::index_id(7).internal_id().to_string() + " not available");
  // The shared state is never changed by a search.
  EXPECT_TRUE(bootstrapping.text_index_state().is_bootstrapping());
  EXPECT_FALSE(ready.snapshot_with_updates(pending).is_bootstrapping());
}

TEST_F(TextSearchTest, SearchNotEnabledRefusesEverySearch) {
  SearchNotEnabled none;
  EXPECT_EQ(run_search(none), "search not implemented in db-info");
}

}  // namespace
}  // namespace quorva::database
