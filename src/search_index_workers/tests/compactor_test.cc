// The compactors and the metadata writer's compaction commit on SQLite and on Postgres (each in
// its own ctest entry) with the real engines, the in-process searcher and a local directory
// store: after backfill pieces and live flushes a compaction leaves text and vector searches
// answering as before; deletes a flush commits while a compaction runs are merged into the
// compacted segment (also when the flush touched segments outside the compaction), and counted
// as such (`merge_required` "required"); a compaction whose segment vanished meanwhile writes
// nothing.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "database/tests/text_search_test_util.h"
#include "metrics/reporting.h"
#include "search_index_workers/search_compactor.h"
#include "search_index_workers/tests/search_workers_fixture.h"
#include "vector/query.h"

namespace quorva::search_index_workers {
namespace {
namespace compactor_test {

using namespace testing;

class CompactorTest : public SearchWorkersStoreTest {
 protected:
  struct Indexes {
    value::ResolvedDocumentId text, vec;
    std::shared_ptr<TextMetadataWriter> text_writer;
    std::shared_ptr<VectorMetadataWriter> vector_writer;
  };

  // `count` documents, both indexes backfilled in pieces of a few documents and enabled (or left
  // backfilled and `staged`).
  Indexes backfilled_and_enabled(int count, bool enable = true) {
    for (int n = 0; n < count; ++n) ids_.push_back(insert(n));
    Indexes out{add_text_index(!enable), add_vector_index(!enable),
                std::make_shared<TextMetadataWriter>(*db_, args()),
                std::make_shared<VectorMetadataWriter>(*db_, args())};
    // About three text documents and five vectors per piece.
    auto text_backfill = flusher<TextSearchIndex>(out.text_writer, FlusherType::Backfill, 0, 20);
    auto vector_backfill =
        flusher<VectorSearchIndex>(out.vector_writer, FlusherType::Backfill, 0, 80);
    for (int i = 0; i < 40 && !(backfilled<TextSearchIndex>(out.text) &&
                                backfilled<VectorSearchIndex>(out.vec));
         ++i) {
      (void)run(text_backfill.step());
      (void)run(vector_backfill.step());
    }
    EXPECT_TRUE(backfilled<TextSearchIndex>(out.text));
    EXPECT_TRUE(backfilled<VectorSearchIndex>(out.vec));
    if (!enable) return out;
    for (const auto& id : {out.text, out.vec}) {
      database::Transaction tx = begin();
      const bm::ParsedTabletIndex record = run(bm::IndexModel(tx).require_index_by_id(id));
      run(bm::IndexModel(tx).enable_index(*record));
      commit(std::move(tx));
    }
    return out;
  }

  void live_flush(const Indexes& x) {
    auto text_live = flusher<TextSearchIndex>(x.text_writer, FlusherType::LiveFlush, 0, 50);
    auto vector_live = flusher<VectorSearchIndex>(x.vector_writer, FlusherType::LiveFlush, 0, 50);
    EXPECT_EQ(run(text_live.step()).built.size(), 1u);
    EXPECT_EQ(run(vector_live.step()).built.size(), 1u);
  }

  template <typename Kind>
  SearchIndexCompactor<Kind> compactor(std::shared_ptr<SearchIndexMetadataWriter<Kind>> writer) {
    return SearchIndexCompactor<Kind>(rt_, *db_, searcher_, storage_, CompactionConfig{},
                                      std::move(writer));
  }

  template <typename Kind>
  std::vector<CompactionJob<Kind>> jobs(SearchIndexCompactor<Kind>& c) {
    std::optional<database::Token> token;
    std::vector<CompactionJob<Kind>> out = run(c.needs_compaction(token));
    EXPECT_TRUE(token.has_value());
    return out;
  }

  void replace(int n, const std::string& word) {
    database::Transaction tx = begin();
    (void)run(tx.replace_inner(ids_[n], doc(n, word)));
    commit(std::move(tx));
  }
  void remove(int n) {
    database::Transaction tx = begin();
    (void)run(tx.delete_inner(ids_[n]));
    commit(std::move(tx));
  }

  // Text searches (bodies, best first) and vector searches (ids and scores, best first).
  struct Answers {
    std::vector<std::vector<std::string>> text;
    std::vector<std::vector<std::pair<std::string, float>>> vector;
  };
  Answers ask() {
    Answers a;
    for (const std::string q : {"word", "changed", "7", "word 12", "missing"}) {
      database::Transaction tx = begin();
      std::vector<std::string> bodies =
          run(database::testing::search_bodies(tx, q, false, std::nullopt));
      a.text.push_back(std::move(bodies));
    }
    for (const int n : {0, 3, 7, 20}) {
      const auto search = vector::VectorSearch::try_from(json::parse(fmt::format(
          R"({{"indexName":"{}.by_embedding","vector":[1,{},0.5,0],"limit":8}})", table_, n)));
      std::vector<std::pair<std::string, float>> hits;
      for (const auto& r :
           run(db_->vector_search(common::identity::Identity::system(), search)).results) {
        hits.emplace_back(r.id, r.score);
      }
      a.vector.push_back(std::move(hits));
    }
    return a;
  }
  static void expect_same(const Answers& before, const Answers& after) {
    EXPECT_EQ(after.text, before.text);
    ASSERT_EQ(after.vector.size(), before.vector.size());
    for (size_t i = 0; i < before.vector.size(); ++i) {
      ASSERT_EQ(after.vector[i].size(), before.vector[i].size()) << i;
      for (size_t j = 0; j < before.vector[i].size(); ++j) {
        EXPECT_EQ(after.vector[i][j].first, before.vector[i][j].first) << i << "/" << j;
        EXPECT_NEAR(after.vector[i][j].second, before.vector[i][j].second, 1e-5) << i << "/" << j;
      }
    }
  }
  // The documents whose body holds `word`, by text search.
  size_t text_hits(const std::string& word) {
    database::Transaction tx = begin();
    return run(database::testing::search_bodies(tx, word, false, std::nullopt)).size();
  }

  std::vector<value::ResolvedDocumentId> ids_;
};

// Successful compaction commits of `kind` ("text" or "vector") counted under `merge_required`.
double merge_commits(std::string_view kind, std::string_view merge_required) {
  const auto& registry = quorva::metrics::QUORVA_METRICS_REGISTRY;
  std::istringstream text(registry->gather_text());
  const std::string name = registry->prefix() + "_search_compaction_merge_commit_seconds_count{";
  double sum = 0;
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with(name)) continue;
    if (line.find(fmt::format("search_type=\"{}\"", kind)) == std::string::npos) continue;
    if (line.find(fmt::format("merge_required=\"{}\"", merge_required)) == std::string::npos)
      continue;
    if (line.find("status=\"success\"") == std::string::npos) continue;
    sum += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return sum;
}

TEST_P(CompactorTest, CompactionAfterFlushesAnswersAsBefore) {
  const Indexes x = backfilled_and_enabled(30);
  for (int n = 0; n < 30; n += 4) replace(n, "changed");
  remove(1);
  remove(2);
  live_flush(x);
  const size_t text_before = state<TextSearchIndex>(x.text).on_disk_state.segments().size();
  const size_t vector_before = state<VectorSearchIndex>(x.vec).on_disk_state.segments().size();
  ASSERT_GE(text_before, 3u);
  ASSERT_GE(vector_before, 3u);
  // Writes after the last flush stay in the memory indexes, which the searches add.
  insert(40);
  remove(5);
  const Answers before = ask();
  EXPECT_EQ(before.text[0].size(), 20u);
  EXPECT_EQ(before.text[1].size(), 8u);

  auto text = compactor<TextSearchIndex>(x.text_writer);
  auto vec = compactor<VectorSearchIndex>(x.vector_writer);
  const double text_unmerged = merge_commits("text", "not_required");
  const double vector_unmerged = merge_commits("vector", "not_required");
  for (int round = 0; round < 6; ++round) {
    const StepResult t = run(text.step());
    const StepResult v = run(vec.step());
    if (t.built.empty() && v.built.empty()) break;
  }
  const auto text_after = state<TextSearchIndex>(x.text).on_disk_state.segments();
  const auto vector_after = state<VectorSearchIndex>(x.vec).on_disk_state.segments();
  EXPECT_LT(text_after.size(), 3u);
  EXPECT_LT(vector_after.size(), 3u);
  // Nothing committed meanwhile: no delete merge.
  EXPECT_GT(merge_commits("text", "not_required"), text_unmerged);
  EXPECT_GT(merge_commits("vector", "not_required"), vector_unmerged);
  // Nothing left to merge: fewer than three small segments.
  EXPECT_TRUE(run(text.step()).built.empty());
  EXPECT_TRUE(run(vec.step()).built.empty());
  // The merged segments hold the live documents only (the 27 of the last flush's snapshot).
  EXPECT_EQ(non_deleted<TextSearchIndex>(x.text), 28u);
  EXPECT_EQ(non_deleted<VectorSearchIndex>(x.vec), 28u);
  // A compaction keeps the state's variant and snapshot timestamp.
  using TS = SearchOnDiskState<si::FragmentedTextSegment>;
  EXPECT_TRUE(
      std::holds_alternative<TS::SnapshottedAt>(state<TextSearchIndex>(x.text).on_disk_state.v));
  expect_same(before, ask());
}

// The compactors read their segments, then every document changes or goes and a live flush
// commits, marking them deleted in the segments the compactions read (one segment of each left
// out of its job): each commit merges those deletes into its merged segment, so none of the old
// revisions comes back alive, and the changes to the left-out segment are passed over.
TEST_P(CompactorTest, FlushDuringACompactionHasItsDeletesMerged) {
  const Indexes x = backfilled_and_enabled(24);
  auto text = compactor<TextSearchIndex>(x.text_writer);
  auto vec = compactor<VectorSearchIndex>(x.vector_writer);
  std::vector<CompactionJob<TextSearchIndex>> text_jobs = jobs(text);
  std::vector<CompactionJob<VectorSearchIndex>> vector_jobs = jobs(vec);
  ASSERT_EQ(text_jobs.size(), 1u);
  ASSERT_EQ(vector_jobs.size(), 1u);
  ASSERT_GE(text_jobs[0].segments_to_compact.size(), 4u);
  ASSERT_GE(vector_jobs[0].segments_to_compact.size(), 4u);
  const std::string text_left_out = text_jobs[0].segments_to_compact.back().id;
  const std::string vector_left_out = vector_jobs[0].segments_to_compact.back().id;
  text_jobs[0].segments_to_compact.pop_back();
  vector_jobs[0].segments_to_compact.pop_back();
  // Those not compacted, the flush's new one and the merged one.
  const size_t text_want = state<TextSearchIndex>(x.text).on_disk_state.segments().size() -
                           text_jobs[0].segments_to_compact.size() + 2;
  const size_t vector_want = state<VectorSearchIndex>(x.vec).on_disk_state.segments().size() -
                             vector_jobs[0].segments_to_compact.size() + 2;

  for (int n = 0; n < 24; ++n) {
    if (n % 3 == 0) {
      remove(n);
    } else {
      replace(n, "changed");
    }
  }
  live_flush(x);

  bool text_merged = false, vector_merged = false;
  x.text_writer->set_after_merge_hook([&]() -> runtime::Future<void> {
    text_merged = true;
    co_return;
  });
  x.vector_writer->set_after_merge_hook([&]() -> runtime::Future<void> {
    vector_merged = true;
    co_return;
  });
  const double text_merges = merge_commits("text", "required");
  const double vector_merges = merge_commits("vector", "required");
  const size_t text_count = text_jobs[0].segments_to_compact.size();
  EXPECT_EQ(run(text.build_one(std::move(text_jobs[0]))), text_count);
  (void)run(vec.build_one(std::move(vector_jobs[0])));
  EXPECT_TRUE(text_merged) << "the text compaction did not merge the flush's deletes";
  EXPECT_TRUE(vector_merged) << "the vector compaction did not merge the flush's deletes";
  EXPECT_EQ(merge_commits("text", "required"), text_merges + 1);
  EXPECT_EQ(merge_commits("vector", "required"), vector_merges + 1);

  const auto text_segments = state<TextSearchIndex>(x.text).on_disk_state.segments();
  const auto vector_segments = state<VectorSearchIndex>(x.vec).on_disk_state.segments();
  EXPECT_EQ(text_segments.size(), text_want);
  EXPECT_EQ(vector_segments.size(), vector_want);
  const auto has = [](const auto& list, const std::string& id) {
    return std::any_of(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
  };
  EXPECT_TRUE(has(text_segments, text_left_out));
  EXPECT_TRUE(has(vector_segments, vector_left_out));
  // 16 documents are alive, each once: none of the replaced or deleted revisions.
  EXPECT_EQ(non_deleted<TextSearchIndex>(x.text), 16u);
  EXPECT_EQ(non_deleted<VectorSearchIndex>(x.vec), 16u);
  EXPECT_EQ(text_hits("word"), 0u);
  EXPECT_EQ(text_hits("changed"), 16u);
}

// Another commit took one of the job's segments out of the index: the compaction fails and the
// index keeps its state. A job without segments (as `MAX_COMPACTION_SEGMENTS` 0 makes) fails too.
TEST_P(CompactorTest, CompactionWhoseSegmentVanishedWritesNothing) {
  const Indexes x = backfilled_and_enabled(12);
  auto text = compactor<TextSearchIndex>(x.text_writer);
  std::vector<CompactionJob<TextSearchIndex>> found = jobs(text);
  ASSERT_EQ(found.size(), 1u);
  const CompactionJob<TextSearchIndex> job = found.front();

  TextIndexConfig now = state<TextSearchIndex>(x.text);
  std::vector<si::FragmentedTextSegment> segments = now.on_disk_state.segments();
  std::erase_if(segments, [&](const si::FragmentedTextSegment& s) {
    return s.id == job.segments_to_compact.front().id;
  });
  now.on_disk_state = now.on_disk_state.with_updated_segments(segments);
  set_config(x.text, new_text_index_config(now));
  const auto before = state<TextSearchIndex>(x.text).on_disk_state;

  EXPECT_EQ(run_error(text.build_one(job)).display(), "Segment unexpectedly removed!");
  EXPECT_EQ(state<TextSearchIndex>(x.text).on_disk_state, before);

  CompactionJob<TextSearchIndex> empty = job;
  empty.segments_to_compact.clear();
  EXPECT_EQ(run_error(text.build_one(empty)).display(),
            "Condition failed: `segments_to_compact.len() > 0` (0 vs 0)");
  EXPECT_EQ(state<TextSearchIndex>(x.text).on_disk_state, before);
}

// A push commits while the compactions merge a flush's deletes: it enables the text index and
// flips the vector index's `staged`. Both survive the compactions' commits.
TEST_P(CompactorTest, EnableAndStagedFlipDuringAMergeSurvive) {
  using TS = SearchOnDiskState<si::FragmentedTextSegment>;
  using VS = SearchOnDiskState<si::FragmentedVectorSegment>;
  const Indexes x = backfilled_and_enabled(24, false);
  auto text = compactor<TextSearchIndex>(x.text_writer);
  auto vec = compactor<VectorSearchIndex>(x.vector_writer);
  std::vector<CompactionJob<TextSearchIndex>> text_jobs = jobs(text);
  std::vector<CompactionJob<VectorSearchIndex>> vector_jobs = jobs(vec);
  ASSERT_EQ(text_jobs.size(), 1u);
  ASSERT_EQ(vector_jobs.size(), 1u);
  for (int n = 0; n < 24; ++n) replace(n, "changed");
  live_flush(x);

  x.text_writer->set_after_merge_hook([&]() -> runtime::Future<void> { co_await enable(x.text); });
  x.vector_writer->set_after_merge_hook(
      [&]() -> runtime::Future<void> { co_await unstage(x.vec); });
  const std::string merged_from = text_jobs[0].segments_to_compact.front().id;
  (void)run(text.build_one(std::move(text_jobs[0])));
  (void)run(vec.build_one(std::move(vector_jobs[0])));

  const auto text_state = state<TextSearchIndex>(x.text).on_disk_state;
  EXPECT_TRUE(std::holds_alternative<TS::SnapshottedAt>(text_state.v))
      << "the enable made during the merge was undone";
  for (const auto& s : text_state.segments()) EXPECT_NE(s.id, merged_from);
  const auto vector_state = state<VectorSearchIndex>(x.vec).on_disk_state;
  const auto* b = std::get_if<VS::Backfilled>(&vector_state.v);
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(b->staged) << "the flip made during the merge was undone";
  EXPECT_EQ(non_deleted<TextSearchIndex>(x.text), 24u);
  EXPECT_EQ(non_deleted<VectorSearchIndex>(x.vec), 24u);
}

INSTANTIATE_TEST_SUITE_P(Drivers, CompactorTest, kEachStore, store_name);

}  // namespace compactor_test
}  // namespace
}  // namespace quorva::search_index_workers
