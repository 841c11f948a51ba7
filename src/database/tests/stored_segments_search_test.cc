// Text and vector indexes whose snapshots list segments uploaded to a local directory store, on
// SQLite with the production runtime: the database answers text searches (through the query
// engine, disk segments plus the memory index of later writes) and `vector_search` through the
// server's in-process searcher exactly as, after a reload, through the local test searchers over
// the same segments read where they were built.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "common/search_index/text_index.h"
#include "common/version/client_version.h"
#include "database/bootstrap_model/index.h"
#include "database/bootstrap_model/system_metadata.h"
#include "database/patch.h"
#include "database/query/mod.h"
#include "database/tests/store_process_test_util.h"
#include "database/tests/text_search_test_util.h"
#include "lumivar/indexer/segment_writer.h"
#include "search/disk_index/upload.h"
#include "search/schema.h"
#include "search/searcher/in_process.h"
#include "search/testing/local_text_segment_searcher.h"
#include "storage/local.h"
#include "text_search/text_index.h"
#include "text_search/tracker/deletion_tracker.h"
#include "text_search/tracker/search_memory_id_tracker.h"
#include "vector/brenix_segments.h"
#include "vector/query.h"
#include "vector/tests/local_vector_searcher.h"
#include "vector/tests/segment_test_util.h"

namespace quorva::database::testing {
namespace {
namespace stored_segments_search_test {

namespace cbm = common::bootstrap_model;
namespace fs = std::filesystem;
namespace si = common::search_index;
using common::document::ResolvedDocument;
using sync_types::Timestamp;
using value::QuorvaValue;

const value::TableNamespace kGlobal = value::TableNamespace::global();
constexpr uint32_t kDims = 8;

si::TextIndexSpec text_spec() {
  return si::TextIndexSpec{value::FieldPath::from_str("body"),
                           {value::FieldPath::from_str("channel")}};
}
si::VectorIndexSpec vector_spec() {
  return si::VectorIndexSpec{si::VectorDimensions::try_from(kDims),
                             value::FieldPath::from_str("embedding"),
                             {value::FieldPath::from_str("tag")}};
}
common::types::IndexName text_index() {
  return common::types::IndexName::create(value::TableName::from_str("messages"), "search");
}
common::types::IndexName vector_index() {
  return common::types::IndexName::create(value::TableName::from_str("items"), "by_embedding");
}

value::QuorvaObject message(const std::string& body, const std::string& channel) {
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("body"), QuorvaValue::string(body));
  m.insert_or_assign(value::FieldName::from_str("channel"), QuorvaValue::string(channel));
  return value::QuorvaObject::try_from(std::move(m));
}
value::QuorvaObject item(const std::vector<float>& v, int tag) {
  std::vector<QuorvaValue> e;
  for (float x : v) e.push_back(QuorvaValue::float64(x));
  value::FieldMap m;
  m.insert_or_assign(value::FieldName::from_str("embedding"),
                     QuorvaValue(value::QuorvaArray::try_from(std::move(e))));
  m.insert_or_assign(value::FieldName::from_str("tag"), QuorvaValue::float64(tag));
  return value::QuorvaObject::try_from(std::move(m));
}

// What one text search and one vector search answered, in order.
struct Answers {
  std::vector<std::vector<std::string>> text;
  std::vector<std::vector<std::pair<std::string, float>>> vector;
};

class StoredSegmentsSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = new_store(Driver::Sqlite, dir_);
    store_ = storage::LocalDirStorage::for_use_case(rt_, dir_.path() + "/search-store",
                                                    storage::StorageUseCase::SearchIndexes);
  }
  void TearDown() override { layer_.close(); }

  Database& db() { return *layer_.db; }
  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }

  // Loads the database over the store with these searchers, then the application's start-up
  // steps: the search storage and the index bootstrap.
  void open(std::shared_ptr<search::Searcher> text,
            std::shared_ptr<vector::VectorSearcher> vector) {
    DatabaseOptions options;
    options.searcher = std::move(text);
    options.vector_searcher = std::move(vector);
    layer_ = open_database(location_, std::move(options));
    db().set_search_storage(store_);
    db().start_search_and_vector_bootstrap();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (db().latest_snapshot().text_indexes.is_bootstrapping() ||
           db().latest_snapshot().vector_indexes.is_bootstrapping()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bootstrap did not finish";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  template <typename F>
  Timestamp write(F&& f) {
    Transaction tx = run(db().begin_system());
    f(tx);
    return run(db().commit_with_write_source(std::move(tx), "test"));
  }

  void set_config(const value::ResolvedDocumentId& index_doc, cbm::IndexConfig config) {
    write([&](Transaction& tx) {
      std::map<value::FieldName, common::types::MaybeValue> fields;
      fields.emplace(value::FieldName::from_str("config"),
                     common::types::MaybeValue(config.to_value()));
      (void)run(bootstrap_model::SystemMetadataModel(tx, kGlobal)
                    .patch(index_doc, PatchValue::from_map(std::move(fields))));
    });
  }

  // A text segment of `docs` built as the index workers build one (the engine's single-segment
  // writer, the id tracker, fresh deletion tracker files) and uploaded; its index folder is kept
  // under the local searcher's root at the segment's key.
  si::FragmentedTextSegment upload_text_segment(
      const std::vector<std::pair<ResolvedDocument, Timestamp>>& docs) {
    const auto schema = search::LumivarSearchIndexSchema::make(text_spec());
    const fs::path local = fs::path(dir_.path()) / ("text-build-" + std::to_string(builds_++));
    fs::create_directories(local / "index");
    lumivar::SingleSegmentIndexWriter writer(
        text_search::create_text_index_in_dir((local / "index").string(), schema.schema()),
        10'000'000);
    text_search::tracker::SearchMemoryIdTracker ids;
    for (uint32_t i = 0; i < docs.size(); ++i) {
      writer.add_document(schema.index_into_lumivar_document(docs[i].first, docs[i].second));
      ids.set_link(docs[i].first.id().developer_id.internal_id(), i);
    }
    writer.finalize();
    std::move(ids).write(local / "id_tracker");
    text_search::tracker::MemoryDeletionTracker(static_cast<uint32_t>(docs.size()))
        .write_to_path(local / "alive_bitset", local / "deleted_terms");
    si::FragmentedTextSegment out = run(search::disk_index::upload_text_segment(
        rt_, store_,
        search::disk_index::TextSegmentFiles{local / "index", local / "id_tracker",
                                             local / "alive_bitset", local / "deleted_terms"},
        docs.size(), 0));
    const fs::path kept = fs::path(local_text_root()) / std::string(out.segment_key.as_str());
    fs::create_directories(kept.parent_path());
    fs::rename(local / "index", kept);
    return out;
  }

  // A vector segment built by the index's flush and uploaded; the local searcher holds it loaded
  // from the archive the flush wrote, under the segment's key.
  si::FragmentedVectorSegment upload_vector_segment(
      const std::vector<std::pair<ResolvedDocument, Timestamp>>& docs, uint64_t full_scan_kb) {
    std::vector<common::persistence::DocumentLogEntry> entries;
    for (const auto& [d, ts] : docs) entries.push_back(vector::testing::log_entry(d, ts.nanos()));
    vector::testing::LoadedPreviousSegments none;
    const auto built = vector::build_disk_index(
        vector::BrenixSchema::make(vector_spec()),
        fs::path(dir_.path()) / ("vector-build-" + std::to_string(builds_++)), entries, none,
        full_scan_kb);
    if (!built) throw errors::Error("no vector segment built");
    si::FragmentedVectorSegment out =
        run(search::disk_index::upload_vector_segment(rt_, store_, *built));
    local_vectors_->segments[std::string(out.segment_key.as_str())] =
        vector::testing::restore_and_load(*built);
    return out;
  }

  std::string local_text_root() const { return dir_.path() + "/local-text"; }

  std::vector<std::string> text_search(const std::string& text, bool prefix,
                                       std::optional<std::string> channel) {
    Transaction tx = run(db().begin_system());
    return run(search_bodies(tx, text, prefix, std::move(channel)));
  }

  // Seven text searches, then twelve random vector searches and one for each probe vector.
  Answers ask(const std::vector<std::vector<float>>& probes) {
    Answers a;
    const std::vector<std::tuple<std::string, bool, std::optional<std::string>>> texts = {
        {"cat", false, std::nullopt},       {"dog bird", false, std::nullopt},
        {"cat", true, std::nullopt},        {"fish", false, "sport"},
        {"ctalog fsh", true, std::nullopt}, {"birds", false, std::nullopt},
        {"nothing", false, std::nullopt}};
    for (const auto& [text, prefix, channel] : texts)
      a.text.push_back(text_search(text, prefix, channel));
    std::mt19937 rng(3);
    std::normal_distribution<float> normal;
    for (size_t n = 0; n < 12 + probes.size(); ++n) {
      std::string v = "[";
      for (uint32_t i = 0; i < kDims; ++i)
        v += fmt::format("{}{}", i ? "," : "", n < 12 ? normal(rng) : probes[n - 12][i]);
      const std::string filter =
          n % 3 == 0 ? R"(,"expressions":{"$eq":[{"$field":"tag"},{"$literal":1}]})" : "";
      const auto search = vector::VectorSearch::try_from(json::parse(
          fmt::format(R"({{"indexName":"items.by_embedding","vector":{}],"limit":{}{}}})", v,
                      n % 2 ? 5 : 20, filter)));
      std::vector<std::pair<std::string, float>> hits;
      for (const auto& r :
           run(db().vector_search(common::identity::Identity::system(), search)).results) {
        hits.emplace_back(r.id, r.score);
      }
      a.vector.push_back(std::move(hits));
    }
    return a;
  }

  TempDir dir_;
  StoreLocation location_;
  std::shared_ptr<runtime::ProdRuntime> rt_ = prod_runtime();
  std::shared_ptr<storage::LocalDirStorage> store_;
  std::shared_ptr<vector::testing::LocalVectorSearcher> local_vectors_ =
      std::make_shared<vector::testing::LocalVectorSearcher>();
  OpenDatabase layer_;
  int builds_ = 0;
};

TEST_F(StoredSegmentsSearchTest, InProcessSearcherAnswersAsTheLocalSearchers) {
  // One in-process searcher serves both kinds, as the server passes it.
  const auto in_process = search::searcher::InProcessSearcher::make(rt_);
  open(in_process, in_process);
  run(create_table(db(), "messages"));
  run(create_table(db(), "items"));

  std::mt19937 rng(17);
  std::normal_distribution<float> normal;
  const auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };
  const std::vector<std::string> words = {"cat",     "dog",   "bird",  "fish",    "category",
                                          "catalog", "dogma", "birch", "fishing", "news"};
  const auto random_body = [&] {
    std::string b;
    for (size_t n = 3 + rng() % 4; n > 0; --n)
      b += (b.empty() ? "" : " ") + words[rng() % words.size()];
    return b;
  };

  // Documents on disk: 60 messages and 300 items.
  std::vector<value::ResolvedDocumentId> messages, items;
  std::vector<std::vector<float>> item_vectors;
  const Timestamp written = write([&](Transaction& tx) {
    for (int i = 0; i < 60; ++i) {
      messages.push_back(
          run(insert_doc(tx, "messages", message(random_body(), i % 3 ? "news" : "sport"))));
    }
    for (int i = 0; i < 300; ++i) {
      item_vectors.push_back(random_vector());
      items.push_back(run(insert_doc(tx, "items", item(item_vectors.back(), i % 4))));
    }
  });

  // Both indexes backfilling, then the bootstrap makes their managers ready.
  std::optional<value::ResolvedDocumentId> text_doc, vector_doc;
  write([&](Transaction& tx) {
    text_doc = run(bootstrap_model::IndexModel(tx).add_application_index(
        kGlobal, cbm::DeveloperIndexMetadata{
                     text_index(),
                     cbm::IndexConfig{cbm::IndexConfig::Text{
                         text_spec(), si::TextIndexState{si::TextIndexState::Backfilling{
                                          si::TextBackfillState{{}, std::nullopt, false}}}}}}));
    vector_doc = run(bootstrap_model::IndexModel(tx).add_application_index(
        kGlobal,
        cbm::DeveloperIndexMetadata{
            vector_index(),
            cbm::IndexConfig{cbm::IndexConfig::Vector{
                vector_spec(), si::VectorIndexState{si::VectorIndexState::Backfilling{}}}}}));
  });

  // The disk snapshots: two segments of each kind (the vector ones plain and HNSW), uploaded.
  const Timestamp snapshot_ts = db().now_ts_for_reads().ts();
  std::vector<std::pair<ResolvedDocument, Timestamp>> text_docs[2], vector_docs[2];
  {
    Transaction reader = run(db().begin_system());
    for (size_t i = 0; i < messages.size(); ++i)
      text_docs[i % 2].emplace_back(run(must_get(reader, messages[i])), written);
    for (size_t i = 0; i < items.size(); ++i)
      vector_docs[i % 2].emplace_back(run(must_get(reader, items[i])), written);
  }
  const si::TextIndexSnapshot text_snapshot{
      si::TextIndexSnapshotData::multi_segment(
          {upload_text_segment(text_docs[0]), upload_text_segment(text_docs[1])}),
      snapshot_ts, si::TextSnapshotVersion::V2UseStringIds};
  const si::VectorIndexSnapshot vector_snapshot{
      si::VectorIndexSnapshotData::multi_segment({upload_vector_segment(vector_docs[0], UINT64_MAX),
                                                  upload_vector_segment(vector_docs[1], 0)}),
      snapshot_ts};
  set_config(
      *text_doc,
      cbm::IndexConfig{cbm::IndexConfig::Text{
          text_spec(), si::TextIndexState{si::TextIndexState::Backfilled{text_snapshot, false}}}});
  set_config(*text_doc, cbm::IndexConfig{cbm::IndexConfig::Text{
                            text_spec(),
                            si::TextIndexState{si::TextIndexState::SnapshottedAt{text_snapshot}}}});
  set_config(*vector_doc, cbm::IndexConfig{cbm::IndexConfig::Vector{
                              vector_spec(), si::VectorIndexState{si::VectorIndexState::Backfilled{
                                                 vector_snapshot, false}}}});
  set_config(*vector_doc,
             cbm::IndexConfig{cbm::IndexConfig::Vector{
                 vector_spec(),
                 si::VectorIndexState{si::VectorIndexState::SnapshottedAt{vector_snapshot}}}});

  // Later writes, into the memory indexes: inserts, replacements and deletes of disk documents.
  write([&](Transaction& tx) {
    for (int i = 0; i < 8; ++i)
      (void)run(insert_doc(tx, "messages", message(random_body(), "news")));
    (void)run(insert_doc(tx, "messages", message("birds of a feather", "sport")));
    (void)run(tx.replace_inner(messages[0], message("birds only", "news")));
    (void)run(tx.delete_inner(messages[1]));
    for (int i = 0; i < 20; ++i) (void)run(insert_doc(tx, "items", item(random_vector(), i % 4)));
    for (int i = 0; i < 10; ++i) (void)run(tx.replace_inner(items[i], item(random_vector(), 1)));
    for (int i = 10; i < 20; ++i) (void)run(tx.delete_inner(items[i]));
  });

  // Probes: a deleted disk item's vector and an untouched disk item's.
  const std::vector<std::vector<float>> probes = {item_vectors[10], item_vectors[30]};
  const Answers stored = ask(probes);
  // The answers hold what the writes made of the index, from disk and from memory.
  std::vector<std::string> birds = stored.text[5];
  std::sort(birds.begin(), birds.end());
  EXPECT_EQ(birds, (std::vector<std::string>{"birds of a feather", "birds only"}));
  EXPECT_TRUE(stored.text[6].empty());
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(stored.text[i].empty()) << "text search " << i;
  ASSERT_EQ(stored.vector.size(), 14u);
  for (size_t i = 0; i < stored.vector.size(); ++i)
    EXPECT_EQ(stored.vector[i].size(), i % 2 ? 5u : 20u) << "vector search " << i;
  const std::string deleted_item = items[10].developer_id.encode();
  for (const auto& hits : stored.vector) {
    for (const auto& [id, score] : hits) EXPECT_NE(id, deleted_item);
  }
  EXPECT_EQ(stored.vector[13][0].first, items[30].developer_id.encode());
  EXPECT_NEAR(stored.vector[13][0].second, 1.0f, 1e-5);

  // The same searches through the local searchers, over the same segments.
  local_vectors_->exact = false;
  layer_.close();
  open(std::make_shared<search::testing::LocalTextSegmentSearcher>(local_text_root()),
       local_vectors_);
  const Answers local = ask(probes);
  EXPECT_EQ(stored.text, local.text);
  EXPECT_EQ(stored.vector, local.vector);
}

}  // namespace stored_segments_search_test
}  // namespace
}  // namespace quorva::database::testing
