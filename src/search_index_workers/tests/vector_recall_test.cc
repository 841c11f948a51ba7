// Vector search over a segment whose HNSW graph is walked, on SQLite and on Postgres (each in its
// own ctest entry) with the real engines, the in-process searcher and a local directory store: the
// backfill flusher builds one HNSW segment large enough that an unfiltered query walks the graph
// instead of scoring every point, and the answers keep recall@10 at 0.95 or more against brute
// force, with every score exact.
//
// A query walks the graph once the segment holds as many points as 20,000 KB of vectors (the
// engine's full-scan threshold), whatever the dimension: 1,250 of 4,096 dimensions is the fewest
// points, so the cheapest build under the sanitizers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/runtime/bounded_thread_pool.h"
#include "search/archive/cache.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "search_index_workers/tests/search_workers_fixture.h"
#include "vector/brenix_segments.h"
#include "vector/query.h"

namespace quorva::search_index_workers {
namespace {
namespace vector_recall_test {

using namespace testing;

constexpr int kDims = 4096;
// Points from which an unfiltered query walks the graph: 20,000 KB over 4-byte coordinates.
constexpr int kGraphPoints = 20000 * 1024 / (kDims * 4);
constexpr int kDocs = kGraphPoints + 150;
// A few latent directions with noise: data with structure, as embeddings have.
constexpr int kLatent = 12;
constexpr int kQueries = 20;

class VectorRecallTest : public SearchWorkersStoreTest {
 protected:
  std::vector<float> random_vector() {
    std::normal_distribution<float> d(0, 1);
    std::vector<float> latent(kLatent);
    for (float& x : latent) x = d(rng_);
    std::vector<float> v(kDims);
    for (int i = 0; i < kDims; ++i) {
      float x = 0.1f * d(rng_);
      for (int k = 0; k < kLatent; ++k) x += latent[k] * projection_[k * kDims + i];
      v[i] = x;
    }
    return v;
  }

  std::mt19937 rng_{84};
  std::vector<float> projection_ = [this] {
    std::normal_distribution<float> d(0, 1);
    std::vector<float> p(kLatent * kDims);
    for (float& x : p) x = d(rng_);
    return p;
  }();
};

TEST_P(VectorRecallTest, AGraphWalkKeepsRecallAgainstBruteForce) {
  std::map<std::string, std::vector<float>> docs;
  // Document ids as the engine reports them, to their public form.
  std::map<std::string, std::string> by_internal_id;
  for (int start = 0; start < kDocs; start += 50) {
    database::Transaction tx = begin();
    for (int n = start; n < std::min(kDocs, start + 50); ++n) {
      std::vector<float> v = random_vector();
      std::vector<QuorvaValue> e;
      for (float x : v) e.push_back(QuorvaValue::float64(x));
      value::FieldMap m;
      m.insert_or_assign(value::FieldName::from_str("embedding"),
                         QuorvaValue(value::QuorvaArray::try_from(std::move(e))));
      const value::ResolvedDocumentId id = run(
          database::testing::insert_doc(tx, table_, value::QuorvaObject::try_from(std::move(m))));
      docs.emplace(id.display(), std::move(v));
      by_internal_id.emplace(id.developer_id.internal_id().to_string(), id.display());
    }
    commit(std::move(tx));
  }
  const value::ResolvedDocumentId index = add_index(
      "by_embedding",
      cbm::IndexConfig{cbm::IndexConfig::Vector{
          si::VectorIndexSpec{
              si::VectorDimensions::try_from(kDims), value::FieldPath::from_str("embedding"), {}},
          si::VectorIndexState{si::VectorIndexState::Backfilling{
              si::VectorBackfillState{{}, std::nullopt, false}}}}});

  // One backfill piece, built as an HNSW segment (no full-scan threshold on the build).
  const BuildArgs hnsw_args{rt_, storage_, searcher_, 0};
  SearchFlusher<VectorSearchIndex> backfill(
      FlusherParams{rt_, *db_, hnsw_args, 1ull << 40, 1ull << 40},
      std::make_shared<VectorMetadataWriter>(*db_, hnsw_args), FlusherType::Backfill);
  for (int i = 0; i < 3 && !backfilled<VectorSearchIndex>(index); ++i) (void)run(backfill.step());
  ASSERT_TRUE(backfilled<VectorSearchIndex>(index));
  const std::vector<si::FragmentedVectorSegment> segments =
      state<VectorSearchIndex>(index).on_disk_state.segments();
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_GE(segments[0].num_vectors, uint32_t(kGraphPoints));
  (void)run(enable(index));

  // The same segment, fetched from the store and opened here, to see which path its search takes.
  std::filesystem::create_directories(dir_.path() + "/replay");
  runtime::BoundedThreadPool pool(rt_, 100, 4, "general");
  search::archive::ArchiveCacheManager cache(dir_.path() + "/replay", uint64_t(1) << 34, pool, 4,
                                             rt_);
  const search::fragmented_segment::FragmentedSegmentFetcher fetcher(cache);
  const search::fragmented_segment::FetchedVectorSegment fetched =
      run(fetcher.fetch_fragmented_segment(storage_, common::types::SearchIndexMetricLabels(),
                                           search::fragmented_segment::FragmentedSegmentStorageKeys{
                                               segments[0].segment_key, segments[0].id_tracker_key,
                                               segments[0].deleted_bitset_key}));
  const std::unique_ptr<segment::Segment> segment = vector::load_disk_segment(fetched.paths);

  double recall_sum = 0;
  for (int i = 0; i < kQueries; ++i) {
    SCOPED_TRACE(i);
    const std::vector<float> q = random_vector();
    std::vector<std::pair<double, std::string>> brute;
    for (const auto& [id, v] : docs) brute.emplace_back(cosine(q, v), id);
    std::sort(brute.rbegin(), brute.rend());
    brute.resize(10);

    const auto search = vector::VectorSearch::try_from(
        json::parse(fmt::format(R"({{"indexName":"{}.by_embedding","vector":[{}],"limit":10}})",
                                table_, fmt::join(q, ","))));
    const auto results =
        run(db_->vector_search(common::identity::Identity::system(), search)).results;
    ASSERT_EQ(results.size(), 10u);
    std::set<std::string> got;
    size_t found = 0;
    for (size_t k = 0; k < results.size(); ++k) {
      const auto it = docs.find(results[k].id);
      ASSERT_NE(it, docs.end()) << results[k].id;
      EXPECT_NEAR(results[k].score, cosine(q, it->second), 1e-5);
      if (k > 0) {
        EXPECT_GE(results[k - 1].score, results[k].score);
      }
      for (const auto& [score, id] : brute) found += id == results[k].id;
      got.insert(results[k].id);
    }
    recall_sum += found / 10.0;

    // The search the searcher runs over this segment walks the graph, and finds the same points.
    vector::CompiledVectorSearch compiled;
    compiled.vector = q;
    compiled.limit = 10;
    std::set<std::string> replayed;
    for (const auto& hit : vector::search_segment(*segment, compiled, 0, 10'000, false)) {
      replayed.insert(by_internal_id.at(hit.id.to_string()));
    }
    EXPECT_EQ(replayed, got);
  }
  const auto telemetry = segment->get_telemetry_data(false);
  ASSERT_FALSE(telemetry.vector_index_searches.empty());
  EXPECT_EQ(telemetry.vector_index_searches[0].unfiltered_hnsw.count, size_t(kQueries))
      << "the queries scored every point instead of walking the graph";
  std::printf("vector recall@10 over %d points of %d dimensions: %.3f\n", kDocs, kDims,
              recall_sum / kQueries);
  EXPECT_GE(recall_sum / kQueries, 0.95);
}

INSTANTIATE_TEST_SUITE_P(Drivers, VectorRecallTest, kEachStore, store_name);

}  // namespace vector_recall_test
}  // namespace
}  // namespace quorva::search_index_workers
