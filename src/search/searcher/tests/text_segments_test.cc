// Stored text segments end to end over a local directory store: segments built with the
// single-segment writer and their trackers, uploaded, then searched through the in-process
// searcher; a delete pass (download, delete, remap term ordinals, upload) and a compaction must
// answer tokens, summed BM25 statistics and posting lists (scores to 1e-6) exactly as a segment
// built afresh from the surviving documents. Also the load errors and the empty segment.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/runtime/join_buffer_unordered.h"
#include "lumivar/indexer/segment_writer.h"
#include "runtime/prod.h"
#include "search/disk_index/upload.h"
#include "search/incremental_index/incremental_index.h"
#include "search/schema.h"
#include "search/searcher/in_process.h"
#include "search/searcher_knobs.h"
#include "search/testing/local_text_segment_searcher.h"
#include "search/tests/test_util.h"
#include "storage/local.h"
#include "text_search/text_index.h"
#include "text_search/tracker/deletion_tracker.h"
#include "text_search/tracker/metrics.h"
#include "text_search/tracker/search_memory_id_tracker.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search::searcher {
namespace {
namespace text_segments_test {

namespace fs = std::filesystem;
using common::document::ResolvedDocument;
using common::search_index::FragmentedTextSegment;
using search::testing::doc;
using search::testing::obj;
using search::testing::str;
using value::QuorvaValue;

std::shared_ptr<runtime::Executor> shared_executor() {
  static auto e = runtime::init_executor();
  return e;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quorva-segments-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw errors::Error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const LumivarSearchIndexSchema& schema() {
  static const LumivarSearchIndexSchema s =
      LumivarSearchIndexSchema::make(search::testing::spec("body", {"channel"}));
  return s;
}

const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = {
      "the quick brown fox jumps",      "quick quick quorum of foxes",
      "brown bread and brown butter",   "a lazy dog sleeps all day",
      "foxes and dogs are not friends", "jumping jacks for the quick",
      "quiet quarters quite quickly",   "the brown fox returns home",
      "bread crumbs lead the way home", "day after day the fox waits",
      "quick thinking saves the day",   "home is where the bread is"};
  return t;
}

ResolvedDocument make_doc(uint32_t n) {
  return doc(n, obj({{"body", str(texts()[n])}, {"channel", QuorvaValue::int64(n % 3)}}));
}

class TextSegmentsTest : public ::testing::Test {
 protected:
  TextSegmentsTest() : rt_(runtime::ProdRuntime::make(shared_executor())) {
    store_ = storage::LocalDirStorage::for_use_case(rt_, (dir_.path() / "store").string(),
                                                    storage::StorageUseCase::SearchIndexes);
    searcher_ = InProcessSearcher::make(rt_);
  }

  template <typename T>
  T run(runtime::Future<T> f) {
    return rt_->block_on("test", std::move(f));
  }
  std::string run_error(const std::function<void()>& f) {
    try {
      f();
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return "";
  }

  // Builds and uploads a segment of the given documents, in order.
  FragmentedTextSegment upload(const std::vector<uint32_t>& docs) {
    const fs::path local = dir_.path() / ("build-" + std::to_string(builds_++));
    fs::create_directories(local / "index");
    lumivar::SingleSegmentIndexWriter writer(
        text_search::create_text_index_in_dir((local / "index").string(), schema().schema()),
        10'000'000);
    text_search::tracker::SearchMemoryIdTracker ids;
    for (uint32_t i = 0; i < docs.size(); ++i) {
      const ResolvedDocument d = make_doc(docs[i]);
      writer.add_document(
          schema().index_into_lumivar_document(d, sync_types::Timestamp::from_u64(100 + docs[i])));
      ids.set_link(d.id().developer_id.internal_id(), i);
    }
    writer.finalize();
    std::move(ids).write(local / "id_tracker");
    text_search::tracker::MemoryDeletionTracker(static_cast<uint32_t>(docs.size()))
        .write_to_path(local / "lumivar_alive_bitset", local / "deleted_terms");
    return run(disk_index::upload_text_segment(
        rt_, store_,
        disk_index::TextSegmentFiles{local / "index", local / "id_tracker",
                                     local / "lumivar_alive_bitset", local / "deleted_terms"},
        docs.size(), 1234));
  }

  // Deletes documents from stored segments the way the index workers do.
  std::vector<FragmentedTextSegment> delete_pass(std::vector<FragmentedTextSegment> segments,
                                                 const std::vector<uint32_t>& deleted) {
    incremental_index::PreviousTextSegments previous;
    for (FragmentedTextSegment& s : segments) {
      previous.segments.emplace(s.segment_key,
                                run(incremental_index::UpdatableTextSegment::download(s, store_)));
    }
    incremental_index::SegmentStatisticsUpdates updates;
    for (uint32_t n : deleted) {
      const ResolvedDocument d = make_doc(n);
      std::optional<common::types::ObjectKey> key =
          previous.delete_document(d.id().developer_id.internal_id());
      if (!key) continue;
      updates.on_document_deleted(previous.segments.at(*key).segment, schema().index_into_terms(d));
    }
    previous.update_term_deletion_metadata(
        run(incremental_index::fetch_term_ordinals_and_remap_deletes(searcher_, store_, {},
                                                                     std::move(updates))));
    std::vector<FragmentedTextSegment> out;
    for (auto& [key, seg] : previous.segments) {
      out.push_back(
          run(incremental_index::UpdatableTextSegment::upload_metadata(std::move(seg), store_)));
    }
    return out;
  }

  lumivar::Term text_term(std::string_view t) {
    return lumivar::Term::from_field_text(schema().search_field(), t);
  }

  std::vector<TokenQuery> token_queries() {
    return {TokenQuery{text_term("quick"), 0, true}, TokenQuery{text_term("brwn"), 1, false},
            TokenQuery{text_term("fox"), 1, true}, TokenQuery{text_term("bread"), 0, false},
            TokenQuery{text_term("sleeps"), 0, false}};
  }

  // What all segments answer together, as the text query code combines them.
  struct Answers {
    std::set<std::vector<uint8_t>> tokens;
    Bm25Stats stats;
    std::vector<PostingListMatch> postings;
  };
  Answers ask(const std::vector<FragmentedTextSegment>& segments) {
    std::vector<FragmentedTextStorageKeys> keys;
    for (const auto& s : segments) keys.push_back(FragmentedTextStorageKeys::from(s));
    return ask_with(*searcher_, keys);
  }
  Answers ask_with(Searcher& searcher, const std::vector<FragmentedTextStorageKeys>& segments) {
    Answers a;
    std::vector<lumivar::Term> terms;
    for (const FragmentedTextStorageKeys& k : segments) {
      for (const TokenMatch& m : run(searcher.query_tokens(store_, k, token_queries(), 64, {}))) {
        a.tokens.emplace(m.term.serialized().begin(), m.term.serialized().end());
      }
    }
    for (const auto& t : a.tokens) terms.push_back(lumivar::Term::wrap(t));
    for (const FragmentedTextStorageKeys& k : segments) {
      a.stats += run(searcher.query_bm25_stats(store_, k, terms, {}));
    }
    PostingListQuery q;
    for (const lumivar::Term& t : terms)
      q.or_terms.push_back(OrTerm{t, a.stats.doc_frequencies[t], 1.0f});
    q.num_terms_by_field = a.stats.num_terms_by_field;
    q.num_documents = a.stats.num_documents;
    q.max_results = 50;
    for (const FragmentedTextStorageKeys& k : segments) {
      for (PostingListMatch& m : run(searcher.query_posting_lists(store_, k, q, {}))) {
        a.postings.push_back(m);
      }
    }
    std::sort(a.postings.begin(), a.postings.end(),
              [](const auto& x, const auto& y) { return x.internal_id < y.internal_id; });
    return a;
  }

  void expect_same(const Answers& got, const Answers& want, const std::string& what) {
    EXPECT_EQ(got.tokens, want.tokens) << what;
    EXPECT_EQ(got.stats, want.stats) << what;
    ASSERT_EQ(got.postings.size(), want.postings.size()) << what;
    for (size_t i = 0; i < got.postings.size(); ++i) {
      EXPECT_EQ(got.postings[i].internal_id, want.postings[i].internal_id) << what;
      EXPECT_EQ(got.postings[i].ts, want.postings[i].ts) << what;
      EXPECT_NEAR(got.postings[i].bm25_score, want.postings[i].bm25_score, 1e-6) << what;
    }
  }

  TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  std::shared_ptr<storage::LocalDirStorage> store_;
  std::shared_ptr<InProcessSearcher> searcher_;
  int builds_ = 0;
};

TEST_F(TextSegmentsTest, DeletePassAndCompactionMatchAFreshSegment) {
  const std::vector<uint32_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<uint32_t> deleted = {1, 2, 9};
  std::vector<uint32_t> survivors;
  for (uint32_t n : all) {
    if (std::find(deleted.begin(), deleted.end(), n) == deleted.end()) survivors.push_back(n);
  }
  const Answers fresh = ask({upload(survivors)});
  ASSERT_FALSE(fresh.tokens.empty());
  ASSERT_FALSE(fresh.postings.empty());

  // One segment, then two segments splitting the documents.
  const std::vector<FragmentedTextSegment> one = delete_pass({upload(all)}, deleted);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].num_deleted_documents, 3u);
  expect_same(ask(one), fresh, "after the delete pass");

  const std::vector<uint32_t> first_half = {0, 1, 2, 3, 4, 5};
  const std::vector<uint32_t> second_half = {6, 7, 8, 9, 10, 11};
  const std::vector<FragmentedTextSegment> two =
      delete_pass({upload(first_half), upload(second_half)}, deleted);
  expect_same(ask(two), fresh, "after the delete pass over two segments");

  std::vector<FragmentedTextStorageKeys> inputs;
  for (const auto& s : two) inputs.push_back(FragmentedTextStorageKeys::from(s));
  const FragmentedTextSegment compacted =
      run(searcher_->execute_text_compaction(store_, inputs, {}));
  EXPECT_EQ(compacted.num_indexed_documents, survivors.size());
  EXPECT_EQ(compacted.num_deleted_documents, 0u);
  EXPECT_EQ(compacted.id.size(), 36u);
  EXPECT_EQ(compacted.id[14], '4');
  expect_same(ask({compacted}), fresh, "after compaction");
}

TEST_F(TextSegmentsTest, StoredSegmentsAnswerAsTheLocalSearcher) {
  // The local test searcher reads the unpacked build folders in place.
  const FragmentedTextSegment a = upload({0, 1, 2, 3, 4, 5});
  const FragmentedTextSegment b = upload({6, 7, 8, 9, 10, 11});
  search::testing::LocalTextSegmentSearcher local(dir_.path().string());
  auto folder_keys = [](int build) {
    const std::string name = "build-" + std::to_string(build);
    return FragmentedTextStorageKeys{common::types::ObjectKey::try_from(name + "/index"),
                                     common::types::ObjectKey::try_from(name + "/none-ids"),
                                     common::types::ObjectKey::try_from(name + "/none-terms"),
                                     common::types::ObjectKey::try_from(name + "/none-alive")};
  };
  const Answers stored = ask({a, b});
  ASSERT_FALSE(stored.tokens.empty());
  ASSERT_FALSE(stored.postings.empty());
  expect_same(stored, ask_with(local, {folder_keys(0), folder_keys(1)}), "local searcher");
}

TEST_F(TextSegmentsTest, ConcurrentQueriesOpenAColdSegmentOnce) {
  const FragmentedTextSegment s = upload({0, 1, 2, 3});
  const uint64_t opens = text_search::tracker::LOAD_ALIVE_BITSET_SECONDS->value().count();
  std::vector<std::function<runtime::Future<Bm25Stats>()>> queries;
  for (int i = 0; i < 6; ++i) {
    queries.push_back([this, s] {
      return searcher_->query_bm25_stats(store_, FragmentedTextStorageKeys::from(s),
                                         {text_term("fox")}, {});
    });
  }
  const std::vector<Bm25Stats> all =
      run(runtime::try_join_buffer_unordered<Bm25Stats>("queries", std::move(queries), 6));
  for (const Bm25Stats& stats : all) EXPECT_EQ(stats, all[0]);
  EXPECT_EQ(all[0].num_documents, 4u);
  EXPECT_EQ(text_search::tracker::LOAD_ALIVE_BITSET_SECONDS->value().count(), opens + 1);
}

// Run twice by ctest: with the default cache size A, B, A opens two segments; with
// MAX_TEXT_LRU_ENTRIES=1 (its own process) B pushes A out and A is opened again.
TEST_F(TextSegmentsTest, CacheSizeBoundsOpenedSegments) {
  const FragmentedTextSegment a = upload({0, 1, 2});
  const FragmentedTextSegment b = upload({3, 4, 5});
  const uint64_t opens = text_search::tracker::LOAD_ALIVE_BITSET_SECONDS->value().count();
  for (const FragmentedTextSegment* s : {&a, &b, &a}) {
    (void)run(searcher_->query_bm25_stats(store_, FragmentedTextStorageKeys::from(*s),
                                          {text_term("fox")}, {}));
  }
  const uint64_t want = *MAX_TEXT_LRU_ENTRIES == 1 ? 3 : 2;
  EXPECT_EQ(text_search::tracker::LOAD_ALIVE_BITSET_SECONDS->value().count(), opens + want);
}

TEST_F(TextSegmentsTest, SegmentWithoutDeletesUploadsNothing) {
  const FragmentedTextSegment s = upload({0, 1, 2});
  const std::vector<FragmentedTextSegment> same = delete_pass({s}, {7});
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0], s);
}

TEST_F(TextSegmentsTest, QueryRefusals) {
  const FragmentedTextSegment s = upload({0, 1, 2, 3});
  const FragmentedTextStorageKeys keys = FragmentedTextStorageKeys::from(s);
  EXPECT_EQ(run_error([&] { run(searcher_->query_tokens(store_, keys, token_queries(), 65, {})); }),
            "Condition failed: `max_results <= MAX_UNIQUE_QUERY_TERMS` (65 vs 64)");
  EXPECT_EQ(
      run_error([&] {
        run(searcher_->query_tokens(store_, keys, {TokenQuery{text_term("fox"), 3, false}}, 8, {}));
      }),
      "Condition failed: `token_query.max_distance <= MAX_EDIT_DISTANCE` (3 vs 2)");
  const lumivar::Term number = lumivar::Term::from_field_i64(lumivar::Field{1}, 7);
  EXPECT_EQ(run_error([&] {
              run(searcher_->query_tokens(store_, keys, {TokenQuery{number, 1, false}}, 8, {}));
            }),
            "Non-exact match for non-string field");
  // A missing side file fails the load with the cache's context.
  FragmentedTextStorageKeys missing = keys;
  missing.deleted_terms_table = common::types::ObjectKey::try_from("no-such-object");
  const std::string error =
      run_error([&] { run(searcher_->query_bm25_stats(store_, missing, {text_term("fox")}, {})); });
  EXPECT_NE(error.find("ObjectKey(\"no-such-object\") not found in search storage"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Failed to get cache_key"), std::string::npos) << error;
  // Term ordinals: a value missing from the dictionary.
  std::map<lumivar::Field, std::vector<std::vector<uint8_t>>> values;
  values[schema().search_field()] = {{'z', 'z', 'z'}};
  EXPECT_EQ(
      run_error([&] { run(searcher_->fetch_term_ordinals(store_, s.segment_key, values, {})); }),
      "Segment must contain term");
}

TEST_F(TextSegmentsTest, FuzzyTokensAndExactMatches) {
  const FragmentedTextSegment s = upload({0, 1, 2, 6, 10});
  const FragmentedTextStorageKeys keys = FragmentedTextStorageKeys::from(s);
  // "quick" exactly, then by prefix the other words starting with it.
  std::vector<TokenMatch> got =
      run(searcher_->query_tokens(store_, keys, {TokenQuery{text_term("quick"), 0, true}}, 64, {}));
  std::vector<std::pair<std::string, bool>> words;
  for (const TokenMatch& m : got) {
    const auto v = m.term.value_bytes();
    words.emplace_back(std::string(v.begin(), v.end()), m.prefix);
  }
  EXPECT_EQ(words[0], (std::pair<std::string, bool>{"quick", false}));
  for (size_t i = 1; i < words.size(); ++i) {
    EXPECT_TRUE(words[i].second);
    EXPECT_EQ(words[i].first.rfind("quick", 0), 0u) << words[i].first;
    EXPECT_NE(words[i].first, "quick");
  }
  // Distance 1 finds "brown" for "brwn" and never reports an exact match again.
  got = run(
      searcher_->query_tokens(store_, keys, {TokenQuery{text_term("brown"), 1, false}}, 64, {}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].distance, 0u);
  size_t brown = 0;
  for (const TokenMatch& m : got) brown += m.term == text_term("brown");
  EXPECT_EQ(brown, 1u);
}

}  // namespace text_segments_test
}  // namespace
}  // namespace quorva::search::searcher
