// The search services a transaction holds: pending writes laid over a private copy of the text
// index state, the storage check, the index state's refusals, and the service of bare snapshots.
#include "database/transaction_text_search.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <memory>

#include "errors/testing.h"
#include "indexing/tests/test_util.h"
#include "storage/local.h"

namespace quorva::database {
namespace {
namespace transaction_text_search_test {

namespace it = indexing::testing;
namespace si = common::search_index;
using common::query::InternalSearchFilterExpression;
using common::types::WriteTimestamp;
using errors::testing::catch_error;
using value::QuorvaValue;

class TextSearchTest : public ::testing::Test {
 protected:
  ~TextSearchTest() override { std::filesystem::remove_all(dir); }

  it::Tables t;
  std::shared_ptr<runtime::TestRuntime> rt = runtime::TestRuntime::make();
  std::string dir = [] {
    char tmpl[] = "/tmp/quorva-textsearch-XXXXXX";
    return std::string(::mkdtemp(tmpl));
  }();
  std::vector<common::document::ResolvedDocument> index_docs = [this] {
    auto docs = it::standard_index_docs(t);
    docs.push_back(it::index_doc(t, 7, t.users, "search", it::text_config(true, "name", {})));
    return docs;
  }();
  indexing::IndexRegistry registry = it::bootstrap_from(t, index_docs);
  indexing::SharedIndexDocument search_index = std::make_shared<indexing::ParsedIndexDocument>(
      registry.get_enabled(common::types::TabletIndexName::create(t.users, "search"))->metadata());
  common::types::IndexId index_id{it::index_id(7).internal_id()};

  common::document::ResolvedDocument user(uint8_t n, const char* name) {
    return it::user_doc(t, t.users, n, it::obj({{"name", QuorvaValue::string(name)}}));
  }
  common::query::InternalSearch query(std::string text) {
    return {{InternalSearchFilterExpression{
                InternalSearchFilterExpression::Search{it::path("name"), std::move(text)}}},
            value::TableName::from_str("users"),
            common::types::TabletIndexName::create(t.users, "search")};
  }
  // A ready manager whose index has an empty disk snapshot at 100 and `committed` written at 105.
  TextIndexManager ready_with(const std::vector<common::document::ResolvedDocument>& committed) {
    TextIndexManager::Map map;
    map.insert_or_assign(index_id,
                         search::TextIndex{search::TextIndex::SnapshottedAt{search::SnapshotInfo{
                             search::MemoryTextIndex(
                                 WriteTimestamp::committed(sync_types::Timestamp::from_u64(101))),
                             search::DiskIndex{}, sync_types::Timestamp::from_u64(100),
                             si::TextSnapshotVersion::V2UseStringIds}}});
    TextIndexManager m = TextIndexManager::ready(std::move(map));
    for (const auto& d : committed) {
      m.update(registry, nullptr, &d,
               WriteTimestamp::committed(sync_types::Timestamp::from_u64(105)));
    }
    return m;
  }
  std::shared_ptr<SearchStorageCell> open_cell() {
    auto cell = std::make_shared<SearchStorageCell>();
    cell->set(
        storage::LocalDirStorage::for_use_case(rt, dir, storage::StorageUseCase::SearchIndexes));
    return cell;
  }
  TextSearchResult run(TransactionTextSnapshot& snapshot, const std::string& text,
                       std::vector<DocumentUpdate> pending = {}) {
    return rt->block_on(snapshot.search(search_index, query(text), SearchVersion::V2, pending));
  }
  std::string error_of(TransactionTextSnapshot& snapshot, const std::string& text) {
    return catch_error([&] { run(snapshot, text); }).message;
  }
};

TEST_F(TextSearchTest, ManagerSnapshotChecksStorageThenIndexState) {
  auto cell = std::make_shared<SearchStorageCell>();
  TextIndexManagerSnapshot bootstrapping(registry, TextIndexManager::bootstrapping(), nullptr,
                                         cell);
  // The storage must be open before any search runs.
  EXPECT_EQ(error_of(bootstrapping, "hi"), "search_storage not initialized");
  EXPECT_TRUE(cell->set(
      storage::LocalDirStorage::for_use_case(rt, dir, storage::StorageUseCase::SearchIndexes)));
  EXPECT_FALSE(cell->set(nullptr));
  EXPECT_EQ(error_of(bootstrapping, "hi"),
            "Search indexes bootstrapping and not yet available for use");
  // A search without text terms touches no index state: no error even while bootstrapping.
  TextSearchResult empty = run(bootstrapping, "...");
  EXPECT_TRUE(empty.results.empty());
  ASSERT_NE(empty.reads, nullptr);

  TextIndexManagerSnapshot unknown(registry, TextIndexManager::ready(), nullptr, cell);
  EXPECT_EQ(error_of(unknown, "hi"), "Search index " + index_id.debug_string() + " not available");

  // Disk segments need a segment searcher.
  using common::types::ObjectKey;
  const si::FragmentedTextSegment segment{ObjectKey::try_from("s"),
                                          ObjectKey::try_from("s-ids"),
                                          ObjectKey::try_from("s-deleted"),
                                          ObjectKey::try_from("s-alive"),
                                          1,
                                          0,
                                          0,
                                          "s"};
  TextIndexManager::Map map;
  map.insert_or_assign(
      index_id,
      search::TextIndex{search::TextIndex::SnapshottedAt{search::SnapshotInfo{
          search::MemoryTextIndex(WriteTimestamp::committed(sync_types::Timestamp::from_u64(101))),
          search::DiskIndex{{segment}}, sync_types::Timestamp::from_u64(100),
          si::TextSnapshotVersion::V2UseStringIds}}});
  TextIndexManagerSnapshot no_searcher(registry, TextIndexManager::ready(std::move(map)), nullptr,
                                       cell);
  EXPECT_EQ(error_of(no_searcher, "hi"), "searcher not initialized");
}

TEST_F(TextSearchTest, PendingWritesAreSearchedOnAPrivateCopy) {
  const auto kept = user(1, "hello world");
  const auto deleted = user(2, "hello there");
  const auto replaced = user(3, "hello again");
  const auto replacement = user(3, "goodbye");
  const auto inserted = user(4, "hello pending");
  TextIndexManagerSnapshot snapshot(registry, ready_with({kept, deleted, replaced}), nullptr,
                                    open_cell());
  const std::vector<DocumentUpdate> pending = {
      {deleted.id(), deleted, std::nullopt},
      {replaced.id(), replaced, replacement},
      {inserted.id(), std::nullopt, inserted},
  };
  TextSearchResult with = run(snapshot, "hello", pending);
  std::map<value::InternalId, WriteTimestamp> found;
  for (const auto& [c, key] : with.results) found.emplace(c.id, c.ts);
  EXPECT_EQ(found, (std::map<value::InternalId, WriteTimestamp>{
                       {kept.id().developer_id.internal_id(),
                        WriteTimestamp::committed(sync_types::Timestamp::from_u64(105))},
                       {inserted.id().developer_id.internal_id(), WriteTimestamp::pending()}}));
  // The reads are the compiled query's: "hello" as a prefix (V2), on the search field.
  ASSERT_NE(with.reads, nullptr);
  ASSERT_EQ(with.reads->text_queries()->size(), 1u);
  EXPECT_EQ((*with.reads->text_queries())[0].term, (search::TextQueryTerm{true, "hello"}));

  // The snapshot's shared state never saw the pending writes.
  EXPECT_EQ(run(snapshot, "hello").results.size(), 3u);
  EXPECT_TRUE(run(snapshot, "pending").results.empty());
  // A failing pending write fails the search: the index table's row of an index that was not
  // backfilling when inserted.
  const DocumentUpdate bad{index_docs.back().id(), std::nullopt, index_docs.back()};
  EXPECT_EQ(catch_error([&] {
              snapshot.snapshot_with_updates({bad});
            }).message.rfind("Inserted new search index that wasn't backfilling: ", 0),
            0u);
}

TEST_F(TextSearchTest, SearchNotEnabledRefusesEverySearch) {
  SearchNotEnabled none;
  EXPECT_EQ(error_of(none, "hi"), "search not implemented in db-info");
}

}  // namespace transaction_text_search_test
}  // namespace
}  // namespace quorva::database
