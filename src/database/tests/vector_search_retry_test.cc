// The database's vector search on SQLite: a search whose disk segments answer through a scripted
// searcher (hits, or `Overloaded` failures a number of times), for the retry rule, the answer's
// ids and usage, and the failures that end a search at once.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/log.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/tests/store_process_test_util.h"
#include "errors/error_chain.h"
#include "errors/testing.h"
#include "storage/local.h"
#include "vector/query.h"
#include "vector/tests/local_vector_searcher.h"

namespace quorva::database::testing {
namespace {
namespace vector_search_retry_test {

namespace cbm = common::bootstrap_model;
namespace si = common::search_index;
using errors::testing::catch_error;
using sync_types::Timestamp;
using value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();

// Answers the disk part of every search with `hits`, after failing the first `overloaded` calls.
class ScriptedSearcher final : public vector::VectorSearcher {
 public:
  std::atomic<int> overloaded{0};
  std::atomic<int> calls{0};
  std::vector<vector::VectorSearchQueryResult> hits;

  runtime::Future<std::vector<vector::VectorSearchQueryResult>> execute_multi_segment_vector_query(
      std::shared_ptr<storage::Storage>, std::vector<si::FragmentedVectorSegmentPaths>,
      vector::BrenixSchema, vector::CompiledVectorSearch, uint32_t,
      common::types::SearchIndexMetricLabels) override {
    if (calls.fetch_add(1) < overloaded.load()) {
      throw errors::Error(errors::ErrorMetadata::overloaded("SearcherBusy", "searcher is busy"));
    }
    co_return hits;
  }
  runtime::Future<si::FragmentedVectorSegment> execute_vector_compaction(
      std::shared_ptr<storage::Storage>, std::vector<si::FragmentedVectorSegmentPaths>, size_t,
      common::types::SearchIndexMetricLabels) override {
    std::optional<si::FragmentedVectorSegment> none;
    if (!none) throw errors::Error("not offered");
    co_return std::move(*none);
  }
};

class VectorSearchRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseOptions options;
    options.vector_searcher = searcher_;
    layer_ = open_database(new_store(Driver::Sqlite, dir_), std::move(options));
    run(create_table(db(), "items"));
  }
  void TearDown() override { layer_.close(); }

  Database& db() { return *layer_.db; }
  template <typename T>
  T run(runtime::Future<T> f) {
    return layer_.run(std::move(f));
  }
  template <typename F>
  Timestamp write(F&& f) {
    Transaction tx = run(db().begin_system());
    f(tx);
    return run(db().commit_with_write_source(std::move(tx), "test"));
  }

  static si::VectorIndexSpec spec() {
    return si::VectorIndexSpec{
        si::VectorDimensions::try_from(2), value::FieldPath::from_str("embedding"), {}};
  }
  static value::QuorvaObject item(float x, float y) {
    value::FieldMap m;
    m.insert_or_assign(value::FieldName::from_str("embedding"),
                       QuorvaValue(value::QuorvaArray::try_from(
                           {QuorvaValue::float64(x), QuorvaValue::float64(y)})));
    return value::QuorvaObject::try_from(std::move(m));
  }

  // `items.by_embedding`, backfilling; the start-up rebuild makes the manager ready.
  void create_index() {
    write([&](Transaction& tx) {
      index_doc_ = run(bootstrap_model::IndexModel(tx).add_application_index(
          kGlobal,
          cbm::DeveloperIndexMetadata{
              common::types::IndexName::create(value::TableName::from_str("items"), "by_embedding"),
              cbm::IndexConfig{cbm::IndexConfig::Vector{
                  spec(), si::VectorIndexState{si::VectorIndexState::Backfilling{}}}}}));
    });
    db().start_search_and_vector_bootstrap();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (db().latest_snapshot().vector_indexes.is_bootstrapping()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Enabled with one disk segment holding the writes up to `ts`.
  void enable_index(Timestamp ts) {
    const si::VectorIndexSnapshot snapshot{
        si::VectorIndexSnapshotData::multi_segment({vector::testing::segment_record("s1")}), ts};
    for (si::VectorIndexState state :
         {si::VectorIndexState{si::VectorIndexState::Backfilled{snapshot, false}},
          si::VectorIndexState{si::VectorIndexState::SnapshottedAt{snapshot}}}) {
      write([&](Transaction& tx) {
        cbm::IndexConfig config{cbm::IndexConfig::Vector{spec(), std::move(state)}};
        std::map<value::FieldName, common::types::MaybeValue> fields;
        fields.emplace(value::FieldName::from_str("config"),
                       common::types::MaybeValue(config.to_value()));
        (void)run(bootstrap_model::SystemMetadataModel(tx, kGlobal)
                      .patch(*index_doc_, PatchValue::from_map(std::move(fields))));
      });
    }
  }

  static vector::VectorSearch query(std::string_view index = "items.by_embedding") {
    return vector::VectorSearch::try_from(
        json::parse(fmt::format(R"({{"indexName":"{}","vector":[1,0],"limit":5}})", index)));
  }
  vector::VectorSearch child_query() {
    std::array<uint8_t, 16> b{};
    b[0] = 0xC0;
    return vector::VectorSearch::try_from(json::parse(fmt::format(
        R"({{"indexName":"items.by_embedding","vector":[1,0],"componentId":"{}"}})",
        value::DeveloperDocumentId(value::TableNumber::try_from(10001), value::InternalId(b))
            .encode())));
  }

  std::optional<value::ResolvedDocumentId> index_doc_;
  std::shared_ptr<ScriptedSearcher> searcher_ = std::make_shared<ScriptedSearcher>();
  TempDir dir_;
  OpenDatabase layer_;
};

TEST_F(VectorSearchRetryTest, HitsCarryTheTableNumberAndCountUsage) {
  create_index();
  std::vector<value::ResolvedDocumentId> docs;
  enable_index(write([&](Transaction& tx) {
    for (int i = 0; i < 10; ++i) docs.push_back(run(insert_doc(tx, "items", item(1, float(i)))));
  }));
  for (size_t i = 0; i < docs.size(); ++i) {
    searcher_->hits.push_back(
        {1.0f - 0.01f * float(i), docs[i].developer_id.internal_id(), Timestamp::min()});
  }
  // Before the search storage is set the search cannot run.
  EXPECT_EQ(catch_error([&] {
              (void)run(db().vector_search(common::identity::Identity::system(), query()));
            }).message,
            "search_storage not initialized");
  db().set_search_storage(storage::LocalDirStorage::for_use_case(
      layer_.rt, dir_.path() + "/search", storage::StorageUseCase::SearchIndexes));

  VectorSearchOutcome out = run(db().vector_search(common::identity::Identity::system(), query()));
  ASSERT_EQ(out.results.size(), 5u);  // the limit
  for (size_t i = 0; i < out.results.size(); ++i) {
    EXPECT_EQ(out.results[i].id, docs[i].developer_id.encode());
    EXPECT_FLOAT_EQ(out.results[i].score, 1.0f - 0.01f * float(i));
  }
  const FunctionUsageStats::Key key{common::components::ComponentPath::root(), "items"};
  EXPECT_EQ(out.usage.vector_egress.at(key), 5 * kVectorSearchHitEgressBytes);
  // Queries are counted per index.
  const FunctionUsageStats::Key index_key{common::components::ComponentPath::root(),
                                          "items.by_embedding"};
  EXPECT_EQ(out.usage.vector_index_queries.count(key), 0u);
  EXPECT_EQ(out.usage.vector_index_queries.at(index_key).num_searches, 1u);
  EXPECT_EQ(out.usage.vector_index_queries.at(index_key).dimensions, 2u);

  // A table the search's component lacks: no hits, no usage, no failure.
  VectorSearchOutcome none =
      run(db().vector_search(common::identity::Identity::system(), query("missing.by_embedding")));
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.usage, FunctionUsageStats{});
  VectorSearchOutcome other_component =
      run(db().vector_search(common::identity::Identity::system(), child_query()));
  EXPECT_TRUE(other_component.results.empty());
}

TEST_F(VectorSearchRetryTest, OnlyOverloadedFailuresAreRetriedUpToFiveAttempts) {
  create_index();
  enable_index(write([&](Transaction& tx) { (void)run(insert_doc(tx, "items", item(1, 0))); }));
  db().set_search_storage(storage::LocalDirStorage::for_use_case(
      layer_.rt, dir_.path() + "/search", storage::StorageUseCase::SearchIndexes));
  const auto retries = [](const log::CapturedLogs& logs) {
    int n = 0;
    for (const log::Record& r : logs.records()) {
      if (r.message.rfind("Retrying vector search error: ", 0) == 0) ++n;
    }
    return n;
  };

  struct Case {
    int overloaded;
    bool succeeds;
    int calls;
    int warnings;
  };
  for (const Case& c : {Case{4, true, 5, 4}, Case{5, false, 5, 4}, Case{9, false, 5, 4}}) {
    SCOPED_TRACE(c.overloaded);
    searcher_->calls = 0;
    searcher_->overloaded = c.overloaded;
    log::CapturedLogs logs;
    auto caught = catch_error(
        [&] { (void)run(db().vector_search(common::identity::Identity::system(), query())); });
    EXPECT_EQ(caught.thrown, !c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(caught.message, "searcher is busy");
    }
    EXPECT_EQ(searcher_->calls.load(), c.calls);
    EXPECT_EQ(retries(logs), c.warnings);
  }

  // Other failures end the search at the first attempt.
  searcher_->calls = 0;
  searcher_->overloaded = 0;
  log::CapturedLogs logs;
  auto missing = catch_error([&] {
    (void)run(db().vector_search(common::identity::Identity::system(), query("items.nope")));
  });
  EXPECT_TRUE(missing.bad_request);
  EXPECT_EQ(missing.tag, "IndexNotFoundError");
  auto database_index = catch_error([&] {
    (void)run(
        db().vector_search(common::identity::Identity::system(), query("items.by_creation_time")));
  });
  EXPECT_EQ(database_index.message, "Not supported for database indexes!");
  EXPECT_EQ(retries(logs), 0);
  EXPECT_EQ(searcher_->calls.load(), 0);
}

}  // namespace vector_search_retry_test
}  // namespace
}  // namespace quorva::database::testing
