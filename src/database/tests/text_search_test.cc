// Text search through the whole database on SQLite: a text index taken from backfilling to
// enabled by writing its metadata as the index workers do (the disk snapshot one segment folder
// built here), searched through the query engine over the segment and the memory index; the
// transaction's own writes; conflicts and subscriptions of searches; the rebuild of the memory
// index after a restart.
#include <gtest/gtest.h>

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/search_index/text_index.h"
#include "common/version/client_version.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "database/tests/retention_test_util.h"
#include "database/tests/sqlite_database_test.h"
#include "database/tests/text_search_test_util.h"
#include "errors/error_chain.h"
#include "lumivar/indexer/segment_writer.h"
#include "search/schema.h"
#include "search/testing/local_text_segment_searcher.h"
#include "storage/local.h"
#include "text_search/text_index.h"

namespace quorva::database::testing {
namespace {
namespace text_search_test {

namespace cbm = common::bootstrap_model;
namespace si = common::search_index;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

si::TextIndexSpec spec() {
  return si::TextIndexSpec{value::FieldPath::from_str("body"),
                           {value::FieldPath::from_str("channel")}};
}

common::types::IndexName index_name() {
  return common::types::IndexName::create(value::TableName::from_str("messages"), "search");
}

value::QuorvaObject message(const std::string& body, const std::string& channel) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("body"), QuorvaValue::string(body));
  m.insert_or_assign(value::FieldName::from_str("channel"), QuorvaValue::string(channel));
  return value::QuorvaObject::try_from(std::move(m));
}

class TextSearchDatabaseTest : public SqliteDatabaseTest {
 protected:
  void SetUp() override {
    SqliteDatabaseTest::SetUp();
    std::filesystem::create_directories(segments_root());
    after_open();
  }

  DatabaseOptions database_options() override {
    DatabaseOptions options;
    options.searcher = std::make_shared<search::testing::LocalTextSegmentSearcher>(segments_root());
    return options;
  }
  std::string segments_root() const { return dir_.path() + "/segments"; }

  // What the application does after each load: the segment storage, then the bootstrap.
  void after_open(bool bootstrap = true) {
    db_->set_search_storage(storage::LocalDirStorage::for_use_case(
        rt_, dir_.path() + "/storage", storage::StorageUseCase::SearchIndexes));
    if (bootstrap) finish_bootstrap();
  }
  void finish_bootstrap() {
    db_->start_search_and_vector_bootstrap();
    ASSERT_TRUE(run(eventually(
        *rt_, [&] { return !db_->latest_snapshot().text_indexes.is_bootstrapping(); },
        std::chrono::seconds(60))));
  }

  std::pair<value::ResolvedDocumentId, Timestamp> insert(const std::string& body,
                                                         const std::string& channel = "news") {
    Transaction tx = begin();
    auto id = run(insert_doc(tx, "messages", message(body, channel)));
    return {id, commit(std::move(tx))};
  }

  // The index metadata document's id; the index starts backfilling.
  value::ResolvedDocumentId create_index() {
    Transaction tx = begin();
    si::TextIndexState backfilling{
        si::TextIndexState::Backfilling{si::TextBackfillState{{}, std::nullopt, false}}};
    cbm::DeveloperIndexMetadata index{
        index_name(), cbm::IndexConfig{cbm::IndexConfig::Text{spec(), std::move(backfilling)}}};
    auto id = run(bootstrap_model::IndexModel(tx).add_application_index(kGlobal, std::move(index)));
    commit(std::move(tx));
    return id;
  }

  // Writes the index's on-disk state as the index workers do.
  void write_state(const value::ResolvedDocumentId& index_id, si::TextIndexState state) {
    Transaction tx = begin();
    cbm::IndexConfig config{cbm::IndexConfig::Text{spec(), std::move(state)}};
    std::map<value::FieldName, common::types::MaybeValue> fields;
    fields.emplace(value::FieldName::from_str("config"),
                   common::types::MaybeValue(config.to_value()));
    (void)run(bootstrap_model::SystemMetadataModel(tx, kGlobal)
                  .patch(index_id, PatchValue::from_map(std::move(fields))));
    commit(std::move(tx));
  }

  // One segment folder of `docs` (each with the timestamp of its revision), built as the index
  // workers build one.
  si::FragmentedTextSegment build_segment(
      const std::string& name, const std::vector<std::pair<ResolvedDocument, Timestamp>>& docs) {
    const auto schema = search::LumivarSearchIndexSchema::make(spec());
    const std::string dir = segments_root() + "/" + name;
    std::filesystem::create_directories(dir);
    lumivar::SingleSegmentIndexWriter writer(
        text_search::create_text_index_in_dir(dir, schema.schema()), 10'000'000);
    for (const auto& [d, ts] : docs) writer.add_document(schema.index_into_lumivar_document(d, ts));
    writer.finalize();
    using common::types::ObjectKey;
    return si::FragmentedTextSegment{ObjectKey::try_from(name),
                                     ObjectKey::try_from(name + "-ids"),
                                     ObjectKey::try_from(name + "-deleted-terms"),
                                     ObjectKey::try_from(name + "-alive"),
                                     docs.size(),
                                     0,
                                     0,
                                     name};
  }

  // The bodies the query engine returns, best first.
  std::vector<std::string> search(Transaction& tx, const std::string& text, bool prefix = false,
                                  std::optional<std::string> channel = std::nullopt) {
    return run(search_bodies(tx, text, prefix, std::move(channel)));
  }
  std::set<std::string> search_set(const std::string& text, bool prefix = false,
                                   std::optional<std::string> channel = std::nullopt) {
    Transaction tx = begin();
    auto found = search(tx, text, prefix, channel);
    return {found.begin(), found.end()};
  }
  std::string search_error(const std::string& text) {
    Transaction tx = begin();
    try {
      search(tx, text);
    } catch (const errors::Error& e) {
      return e.display();
    }
    ADD_FAILURE() << "expected the search to fail";
    return "";
  }

  // Creates the index, backfills it into one segment and enables it; `before` is written before
  // the snapshot (on disk), `after` after it (in memory). Returns the ids by body.
  std::map<std::string, value::ResolvedDocumentId> enabled_index(
      const std::vector<std::string>& before, const std::vector<std::string>& after) {
    run(create_table(*db_, "messages"));
    run(create_table(*db_, "other"));
    std::map<std::string, value::ResolvedDocumentId> ids;
    std::vector<std::pair<value::ResolvedDocumentId, Timestamp>> written;
    for (const auto& b : before) {
      auto [id, ts] = insert(b, b.find("sport") != std::string::npos ? "sport" : "news");
      ids.emplace(b, id);
      written.emplace_back(id, ts);
    }
    const value::ResolvedDocumentId index_id = create_index();
    EXPECT_EQ(search_error("cat"),
              "Index messages.search is currently backfilling and not available to query yet.");

    // The backfill's snapshot: everything committed so far.
    const Timestamp snapshot_ts = db_->now_ts_for_reads().ts();
    std::vector<std::pair<ResolvedDocument, Timestamp>> docs;
    Transaction reader = begin();
    for (const auto& [id, ts] : written) docs.emplace_back(run(must_get(reader, id)), ts);
    si::TextIndexSnapshot snapshot{
        si::TextIndexSnapshotData::multi_segment({build_segment("segment-1", docs)}), snapshot_ts,
        si::TextSnapshotVersion::V2UseStringIds};
    write_state(index_id, si::TextIndexState{si::TextIndexState::Backfilled{snapshot, false}});
    EXPECT_EQ(search_error("cat"),
              "Index messages.search is currently backfilling and not available to query yet.");
    write_state(index_id, si::TextIndexState{si::TextIndexState::SnapshottedAt{snapshot}});
    for (const auto& b : after) ids.emplace(b, insert(b).first);
    return ids;
  }
};

using Bodies = std::set<std::string>;

TEST_F(TextSearchDatabaseTest, SearchesDiskAndMemoryThroughTransactions) {
  auto ids = enabled_index({"the cat sat", "a dog ran", "cat and dog", "sport cat news",
                            "old cat to replace", "old cat to delete"},
                           {"a new cat", "category theory"});
  // A replace and a delete of disk documents after the snapshot: their disk versions are stale.
  {
    Transaction tx = begin();
    run(tx.replace_inner(ids.at("old cat to replace"), message("now about birds", "news")));
    run(tx.delete_inner(ids.at("old cat to delete")));
    commit(std::move(tx));
  }
  EXPECT_EQ(search_set("cat"),
            (Bodies{"the cat sat", "cat and dog", "sport cat news", "a new cat"}));
  EXPECT_EQ(search_set("birds"), (Bodies{"now about birds"}));
  EXPECT_EQ(search_set("cat", false, "sport"), (Bodies{"sport cat news"}));
  EXPECT_TRUE(search_set("cat", false, "nowhere").empty());
  // The last word as a prefix (fuzzy-capable clients) reaches "category" in memory.
  EXPECT_EQ(search_set("cat", true), (Bodies{"the cat sat", "cat and dog", "sport cat news",
                                             "a new cat", "category theory"}));
  // The transaction's own writes: a pending insert is found, a pending delete is not.
  {
    Transaction tx = begin();
    run(insert_doc(tx, "messages", message("pending cat", "news")));
    run(tx.delete_inner(ids.at("the cat sat")));
    auto found = search(tx, "cat");
    EXPECT_EQ(Bodies(found.begin(), found.end()),
              (Bodies{"cat and dog", "sport cat news", "a new cat", "pending cat"}));
  }
  // Nothing of it was committed.
  EXPECT_EQ(search_set("cat").size(), 4u);

  // After a restart the memory index is rebuilt from the log; until then searches are refused.
  reopen();
  after_open(false);
  EXPECT_EQ(search_error("cat"), "Search indexes bootstrapping and not yet available for use");
  finish_bootstrap();
  EXPECT_EQ(search_set("cat"),
            (Bodies{"the cat sat", "cat and dog", "sport cat news", "a new cat"}));
  EXPECT_EQ(search_set("cat", true).size(), 5u);
  EXPECT_EQ(search_set("birds"), (Bodies{"now about birds"}));
}

TEST_F(TextSearchDatabaseTest, ConcurrentWritesConflictOnlyWhenTheyMatchTheSearch) {
  enabled_index({"the cat sat"}, {"a dog ran"});
  struct Case {
    std::string name;
    bool prefix;
    std::optional<std::string> channel;  // of the search
    std::string concurrent;
    std::string concurrent_channel;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"the same word", false, std::nullopt, "another cat", "news", true},
      {"another word", false, std::nullopt, "another dog", "news", false},
      {"a longer word, exact search", false, std::nullopt, "category", "news", false},
      {"a longer word, prefix search", true, std::nullopt, "category", "news", true},
      {"the word in the searched channel", false, "sport", "a sport cat", "sport", true},
      {"the word in another channel", false, "sport", "a news cat", "news", false},
  };
  for (const Case& c : cases) {
    Transaction searcher = begin();
    search(searcher, "cat", c.prefix, c.channel);
    run(insert_doc(searcher, "other", message("unrelated", "news")));
    insert(c.concurrent, c.concurrent_channel);
    try {
      commit(std::move(searcher));
      EXPECT_FALSE(c.conflicts) << c.name;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(c.conflicts) << c.name << ": " << e.chain();
      EXPECT_TRUE(errors::is_occ(e)) << c.name << ": " << e.chain();
    }
  }
}

runtime::Future<void> subscribe_and_record(Database db, Token token,
                                           std::optional<std::optional<Timestamp>>* out) {
  *out = co_await db.subscribe_and_wait_for_invalidation(std::move(token));
}

TEST_F(TextSearchDatabaseTest, SubscriptionIsInvalidatedByTheFirstMatchingWrite) {
  enabled_index({"the cat sat"}, {});
  Transaction reader = begin();
  ASSERT_EQ(search(reader, "cat"), (std::vector<std::string>{"the cat sat"}));
  Token token = std::move(reader).into_token();

  std::optional<std::optional<Timestamp>> invalidated;
  auto task = rt_->spawn("subscriber", subscribe_and_record(*db_, token, &invalidated));
  rt_->run_until_idle();
  insert("a dog ran");
  insert("category");
  rt_->run_until_idle();
  EXPECT_FALSE(invalidated.has_value());
  const Timestamp cat = insert("another cat").second;
  run(task->join());
  ASSERT_TRUE(invalidated.has_value());
  EXPECT_EQ(*invalidated, std::optional<Timestamp>(cat));
}

}  // namespace text_search_test
}  // namespace
}  // namespace quorva::database::testing
