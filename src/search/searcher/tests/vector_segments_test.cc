// Stored vector segments end to end over a local directory store: segments built by the vector
// index's flush, uploaded, searched through the in-process searcher across segments (the bounded
// merge, score ties by id), a delete pass that stores a new deleted bitset (the old object stays),
// and a compaction whose result the next query finds in both caches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "indexing/tests/test_util.h"
#include "runtime/prod.h"
#include "search/disk_index/upload.h"
#include "search/fragmented_segment/fragmented_segment.h"
#include "search/searcher/in_process.h"
#include "search/searcher/searcher.h"
#include "base/log/log.h"
#include "search/archive/cache.h"
#include "storage/local.h"
#include "storage/storage_ext.h"
#include "storage/tests/storage_test_util.h"
#include "vector/brenix_segments.h"
#include "vector/tests/segment_test_util.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search::searcher {
namespace {
namespace vector_segments_test {

namespace fs = std::filesystem;
namespace si = common::search_index;
using common::document::ResolvedDocument;
using value::QuorvaValue;

constexpr uint32_t kDims = 4;

// The program's one executor, stopped (its workers joined) after the last test: the caches'
// workers still dropping values then must not run while the static objects go away.
using storage::testing::shared_executor;

const indexing::testing::Tables& tables() {
  static const indexing::testing::Tables t;
  return t;
}

// A unit vector whose cosine with the query (the first axis) is `score`.
QuorvaValue vec_with_score(float score) {
  const float rest = std::sqrt(std::max(0.0f, 1.0f - score * score));
  std::vector<QuorvaValue> e = {QuorvaValue::float64(score), QuorvaValue::float64(rest),
                                QuorvaValue::float64(0), QuorvaValue::float64(0)};
  return QuorvaValue(value::QuorvaArray::try_from(std::move(e)));
}

ResolvedDocument user(uint32_t n, float score) {
  return indexing::testing::user_doc(
      tables(), tables().users, n, indexing::testing::obj({{"embedding", vec_with_score(score)}}));
}

class VectorSegmentsTest : public ::testing::Test {
 protected:
  VectorSegmentsTest()
      : rt_(runtime::ProdRuntime::make(shared_executor())),
        spec_{si::VectorDimensions::try_from(kDims), indexing::testing::path("embedding"), {}},
        schema_(vector::BrenixSchema::make(spec_)) {
    store_ = storage::LocalDirStorage::for_use_case(rt_, (dir_.path / "store").string(),
                                                    storage::StorageUseCase::SearchIndexes);
    searcher_ = InProcessSearcher::make(rt_);
  }

  // Failures carry their whole chain in the message, so that a failed case shows its cause.
  template <typename T>
  T run(runtime::Future<T> f) {
    try {
      return rt_->block_on("test", std::move(f));
    } catch (const errors::Error& e) {
      throw errors::Error(e.chain());
    }
  }

  si::FragmentedVectorSegment upload(const std::vector<std::pair<uint32_t, float>>& docs) {
    std::vector<common::persistence::DocumentLogEntry> entries;
    for (const auto& [n, score] : docs)
      entries.push_back(vector::testing::log_entry(user(n, score), 50 + n));
    vector::testing::LoadedPreviousSegments none;
    const fs::path out = dir_.path / ("segment-" + std::to_string(built_++));
    std::optional<vector::VectorDiskSegmentValues> v =
        vector::build_disk_index(schema_, out, entries, none, UINT64_MAX);
    if (!v) throw errors::Error("no segment built");
    return run(disk_index::upload_vector_segment(rt_, store_, *v));
  }

  std::vector<float> query_scores(const std::vector<si::FragmentedVectorSegment>& segments,
                                  uint32_t limit, uint32_t overfetch = 0,
                                  std::vector<value::InternalId>* ids = nullptr) {
    std::vector<si::FragmentedVectorSegmentPaths> paths;
    for (const auto& s : segments) paths.push_back(s.to_paths_proto());
    vector::CompiledVectorSearch q{{1, 0, 0, 0}, {}, limit};
    std::vector<float> out;
    for (const auto& r : run(searcher_->execute_multi_segment_vector_query(store_, paths, schema_,
                                                                           q, overfetch, {}))) {
      out.push_back(std::round(r.score * 1000) / 1000);
      if (ids) ids->push_back(r.id);
    }
    return out;
  }

  vector::testing::TempDir dir_;
  std::shared_ptr<runtime::ProdRuntime> rt_;
  si::VectorIndexSpec spec_;
  vector::BrenixSchema schema_;
  std::shared_ptr<storage::LocalDirStorage> store_;
  std::shared_ptr<InProcessSearcher> searcher_;
  int built_ = 0;
};

TEST_F(VectorSegmentsTest, MergesAcrossSegmentsDeletesAndCompacts) {
  const si::FragmentedVectorSegment a = upload({{1, 0.9f}, {2, 0.5f}});
  const si::FragmentedVectorSegment b = upload({{3, 0.8f}});
  const si::FragmentedVectorSegment c = upload({{4, 0.7f}});
  EXPECT_EQ(query_scores({a, b, c}, 2), (std::vector<float>{0.9f, 0.8f}));
  EXPECT_EQ(query_scores({c, b, a}, 1, 1), (std::vector<float>{0.9f, 0.8f}));
  EXPECT_TRUE(query_scores({a, b, c}, 0).empty());
  EXPECT_TRUE(query_scores({}, 5).empty());

  // Delete document 1 from the stored segment: only a new deleted bitset is uploaded.
  fragmented_segment::PreviousVectorSegments previous(
      {run(fragmented_segment::MutableFragmentedSegmentMetadata::download(store_, a)),
       run(fragmented_segment::MutableFragmentedSegmentMetadata::download(store_, b))});
  previous.maybe_delete_quorva(user(1, 0.9f).id().developer_id.internal_id());
  previous.maybe_delete_quorva(user(1, 0.9f).id().developer_id.internal_id());
  EXPECT_TRUE(previous.segments()[0].changed());
  EXPECT_FALSE(previous.segments()[1].changed());
  const si::FragmentedVectorSegment b_again =
      run(std::move(previous.segments()[1]).upload_deleted_bitset(store_));
  EXPECT_EQ(b_again, b);
  const si::FragmentedVectorSegment a2 =
      run(std::move(previous.segments()[0]).upload_deleted_bitset(store_));
  EXPECT_EQ(a2.num_deleted, 1u);
  EXPECT_NE(a2.deleted_bitset_key, a.deleted_bitset_key);
  EXPECT_EQ(a2.segment_key, a.segment_key);
  EXPECT_EQ(a2.id_tracker_key, a.id_tracker_key);
  EXPECT_EQ(a2.id, a.id);
  EXPECT_TRUE(run(storage::get(store_, a.deleted_bitset_key)).has_value());
  EXPECT_EQ(query_scores({a2, b, c}, 3), (std::vector<float>{0.8f, 0.7f, 0.5f}));

  // Compaction keeps the live points and prefetches the new segment.
  std::vector<si::FragmentedVectorSegmentPaths> inputs = {a2.to_paths_proto(), b.to_paths_proto(),
                                                          c.to_paths_proto()};
  const si::FragmentedVectorSegment merged =
      run(searcher_->execute_vector_compaction(store_, inputs, kDims, {}));
  EXPECT_EQ(merged.num_vectors - merged.num_deleted, 3u);
  EXPECT_EQ(merged.id.size(), 36u);
  EXPECT_EQ(query_scores({merged}, 5), (std::vector<float>{0.8f, 0.7f, 0.5f}));
  // A second compaction of the same inputs gets a new id.
  EXPECT_NE(run(searcher_->execute_vector_compaction(store_, inputs, kDims, {})).id, merged.id);
}

// An archive cache too small for even one file evicts each fetched directory as soon as the next
// one arrives, also between a segment's fetches and its load, and during a compaction: queries and
// compactions still read every file, and a deleted bitset stored later is read at its new key.
TEST_F(VectorSegmentsTest, ArchiveCacheEvictingWhileSegmentsLoad) {
  fs::create_directories(dir_.path / "tiny");
  SearcherImpl tiny(rt_, dir_.path / "tiny", 1);
  std::vector<si::FragmentedVectorSegment> segments;
  std::vector<float> want;
  for (uint32_t n = 0; n < 8; ++n) {
    const float score = 0.9f - 0.1f * static_cast<float>(n);
    segments.push_back(upload({{20 + n, score}}));
    want.push_back(std::round(score * 1000) / 1000);
  }
  auto scores = [&](const std::vector<si::FragmentedVectorSegment>& list) {
    std::vector<si::FragmentedVectorSegmentPaths> paths;
    for (const auto& seg : list) paths.push_back(seg.to_paths_proto());
    std::vector<float> out;
    for (const auto& r : run(tiny.execute_multi_segment_vector_query(
             store_, paths, schema_, vector::CompiledVectorSearch{{1, 0, 0, 0}, {}, 20}, 0, {}))) {
      out.push_back(std::round(r.score * 1000) / 1000);
    }
    return out;
  };
  for (int round = 0; round < 3; ++round) EXPECT_EQ(scores(segments), want) << round;

  fragmented_segment::PreviousVectorSegments previous(
      {run(fragmented_segment::MutableFragmentedSegmentMetadata::download(store_, segments[0]))});
  previous.maybe_delete_quorva(user(20, 0.9f).id().developer_id.internal_id());
  segments[0] = run(std::move(previous.segments()[0]).upload_deleted_bitset(store_));
  want.erase(want.begin());
  EXPECT_EQ(scores(segments), want);

  std::vector<si::FragmentedVectorSegmentPaths> inputs;
  for (const auto& seg : segments) inputs.push_back(seg.to_paths_proto());
  const si::FragmentedVectorSegment merged =
      run(tiny.execute_vector_compaction(store_, inputs, kDims, {}));
  EXPECT_EQ(merged.num_vectors - merged.num_deleted, 7u);
  EXPECT_EQ(scores({merged}), want);
}

TEST_F(VectorSegmentsTest, EqualScoresKeepTheLargerId) {
  const si::FragmentedVectorSegment a = upload({{5, 0.6f}});
  const si::FragmentedVectorSegment b = upload({{6, 0.6f}});
  std::vector<value::InternalId> ids;
  EXPECT_EQ(query_scores({a, b}, 1, 0, &ids), (std::vector<float>{0.6f}));
  const value::InternalId larger = std::max(user(5, 0.6f).id().developer_id.internal_id(),
                                            user(6, 0.6f).id().developer_id.internal_id());
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], larger);
  // The same document in two segments comes back twice.
  const si::FragmentedVectorSegment again = upload({{5, 0.6f}});
  EXPECT_EQ(query_scores({a, again}, 5).size(), 2u);
}

TEST_F(VectorSegmentsTest, BadSegmentPaths) {
  auto error = [&](si::FragmentedVectorSegmentPaths p) {
    try {
      (void)run(searcher_->execute_multi_segment_vector_query(
          store_, {p}, schema_, vector::CompiledVectorSearch{{1, 0, 0, 0}, {}, 1}, 0, {}));
    } catch (const errors::Error& e) {
      return e.chain();
    }
    return std::string();
  };
  EXPECT_EQ(error({std::nullopt, "x", "y"}), "Missing path!");
  EXPECT_EQ(error({"bad key!", std::nullopt, "y"}),
            "Condition failed: `OBJECT_KEY_REGEX.is_match(&s)`");
  EXPECT_NE(error({"absent", "absent-ids", "absent-bits"}).find("not found in search storage"),
            std::string::npos);
}

TEST_F(VectorSegmentsTest, EachSearcherOwnsItsDirectory) {
  std::shared_ptr<InProcessSearcher> other = InProcessSearcher::make(rt_);
  const fs::path mine = searcher_->local_storage_path();
  const fs::path theirs = other->local_storage_path();
  EXPECT_NE(mine, theirs);
  // Something cached in the other one, then it goes: its directory goes with it, ours stays.
  const si::FragmentedVectorSegment a = upload({{7, 0.3f}});
  std::vector<si::FragmentedVectorSegmentPaths> paths = {a.to_paths_proto()};
  (void)run(other->execute_multi_segment_vector_query(
      store_, paths, schema_, vector::CompiledVectorSearch{{1, 0, 0, 0}, {}, 1}, 0, {}));
  EXPECT_TRUE(fs::exists(theirs));
  other.reset();
  for (int i = 0; i < 200 && fs::exists(theirs); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(theirs));
  EXPECT_TRUE(fs::exists(mine));
}

// The prefetcher fetches a request's segments in order into the archive cache: a failing segment
// ends the request (the later ones are never fetched), and dropping it drains what runs and logs
// its last line. What it fetched is then served without the store.
TEST_F(VectorSegmentsTest, PrefetchStopsAtTheFirstFailingSegment) {
  const si::FragmentedVectorSegment a = upload({{8, 0.4f}});
  const si::FragmentedVectorSegment c = upload({{9, 0.2f}});
  auto keys = [](const si::FragmentedVectorSegment& s) {
    return fragmented_segment::FragmentedSegmentStorageKeys::try_from(s.to_paths_proto());
  };
  const fragmented_segment::FragmentedSegmentStorageKeys missing =
      fragmented_segment::FragmentedSegmentStorageKeys::try_from(
          {"absent", "absent-ids", "absent-bits"});
  fs::create_directories(dir_.path / "cache");
  archive::ArchiveCacheManager cache(dir_.path / "cache", 500ull << 20,
                                     runtime::BoundedThreadPool(rt_, 100, 4, "general"), 4, rt_);
  const fragmented_segment::FragmentedSegmentFetcher fetcher(cache);
  log::CapturedLogs logs;
  {
    fragmented_segment::FragmentedSegmentPrefetcher prefetcher(rt_, fetcher, 1);
    prefetcher.prefetch({{keys(a), missing, keys(c)}, {}, store_});
  }
  for (int i = 0; i < 3000 && !logs.contains("Prefetcher shutting down!"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(logs.contains(log::Level::info, "Prefetcher shutting down!"));
  EXPECT_TRUE(logs.contains("not found in search storage"));

  for (const si::FragmentedVectorSegment& s : {a, c}) {
    run(store_->delete_object(s.segment_key));
    run(store_->delete_object(s.id_tracker_key));
    run(store_->delete_object(s.deleted_bitset_key));
  }
  const vector::UntarredVectorDiskSegmentPaths local =
      run(fetcher.fetch_fragmented_segment(store_, {}, keys(a))).paths;
  EXPECT_TRUE(fs::exists(local.segment_dir));
  EXPECT_THROW(run(fetcher.fetch_fragmented_segment(store_, {}, keys(c))), errors::Error);
}

TEST(SearcherPools, DefaultSizes) {
  const SearcherPoolSizes p = pool_sizes();
  EXPECT_EQ(p.general.queue, 1000u);
  EXPECT_EQ(p.general.workers, 50u);
  EXPECT_EQ(p.vector.queue, 400u);
  EXPECT_EQ(p.vector.workers, 20u);
  EXPECT_EQ(p.text.queue, 400u);
  EXPECT_EQ(p.text.workers, 20u);
  EXPECT_EQ(p.vector_compactor.queue, 60u);
  EXPECT_EQ(p.vector_compactor.workers, 3u);
}

}  // namespace vector_segments_test
}  // namespace
}  // namespace quorva::search::searcher
