#include "vector_engine/segment/index/sparse_index/sparse_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/segment_constructor/segment_constructor.h"
#include "vector_engine/segment/tests/payload_fixture.h"

namespace quorva::segment {
namespace {
namespace sparse_vector_index_test {

namespace fs = std::filesystem;
using testing::payload::keyword_is;
using testing::payload::must;
using testing::payload::PayloadIndexEnv;

// A segment's sparse vectors over real storage: user dimension ids spread up to 10^6 (so the
// tracker renumbers them), negative weights, some points without a vector, a few deleted ones.
class SparseIndexEnv {
 public:
  SparseIndexEnv() {
    const StopFlag stop{false};
    storage_ = open_simple_sparse_vector_storage(env_.segment_db(), "vector", stop);
    payload_index_ = make_shared_cell<std::unique_ptr<StructPayloadIndex>>(env_.open());
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> dim(0, 59);
    std::uniform_real_distribution<float> weight(-1.0f, 2.0f);
    for (PointOffsetType p = 0; p < kPoints; ++p) {
      env_.add_point(**payload_index_->borrow_mut(), p,
                     p % 10 == 0 ? R"({"k":"rare"})" : R"({"k":"common"})");
      SparseVector v;
      if (p % 17 != 5) {
        for (int k = 1 + p % 5; k > 0; --k) {
          v.indices.push_back(static_cast<DimId>(dim(rng)) * 16661);
          v.values.push_back(weight(rng));
        }
        v.sort_by_indices();
        v.indices.erase(std::unique(v.indices.begin(), v.indices.end()), v.indices.end());
        v.values.resize(v.indices.size());
      }
      (*storage_->borrow_mut()).insert_vector(p, v);
      vectors_.push_back(v);
    }
    for (PointOffsetType p : {3u, 40u, 41u}) (*storage_->borrow_mut()).delete_vector(p);
    (*env_.tracker()->borrow_mut())->drop(ExtendedPointId(uint64_t{60}));
  }

  template <typename Index>
  SparseVectorIndex<Index> open(SparseIndexType type, std::optional<uint64_t> threshold) {
    const StopFlag stop{false};
    return SparseVectorIndex<Index>::open({threshold, type}, env_.tracker(), storage_,
                                          payload_index_, dir(), stop);
  }
  fs::path dir() const { return env_.index_path().parent_path() / "sparse"; }

  bool live(PointOffsetType p) const { return p != 3 && p != 40 && p != 41 && p != 60; }

  // The best `top` scores by brute force; the posting-list walk never reports a point sharing no
  // dimension with the query, the direct scoring of a small filter does (score 0).
  std::vector<float> expected(SparseVector q, size_t top, bool rare_only,
                              bool with_unmatched) const {
    q.sort_by_indices();
    std::vector<float> scores;
    for (PointOffsetType p = 0; p < kPoints; ++p) {
      if (!live(p) || (rare_only && p % 10 != 0)) continue;
      const float s = vectors_[p].score(q);
      if (s == 0.0f && !with_unmatched) continue;
      scores.push_back(s);
    }
    std::sort(scores.rbegin(), scores.rend());
    if (scores.size() > top) scores.resize(top);
    return scores;
  }

  static constexpr PointOffsetType kPoints = 1500;
  VectorStorageCell storage_;
  PayloadIndexCell payload_index_;
  std::vector<SparseVector> vectors_;

 private:
  PayloadIndexEnv env_;
};

std::vector<SparseVector> queries() {
  std::vector<SparseVector> out;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> dim(0, 64);  // 60..64 never stored
  std::uniform_real_distribution<float> value(-0.5f, 1.5f);
  for (int i = 0; i < 12; ++i) {
    SparseVector q;
    for (int k = 1 + i % 6; k > 0; --k) {
      q.indices.push_back(static_cast<DimId>(dim(rng)) * 16661);
      q.values.push_back(i % 2 == 0 ? std::abs(value(rng)) : value(rng));
    }
    // Unsorted on purpose: the index brings queries into sorted form.
    std::reverse(q.indices.begin(), q.indices.end());
    q.indices.erase(std::unique(q.indices.begin(), q.indices.end()), q.indices.end());
    q.values.resize(q.indices.size());
    out.push_back(q);
  }
  return out;
}

template <typename Index>
void expect_brute_force(const SparseIndexEnv& env, const SparseVectorIndex<Index>& index,
                        const std::string& what) {
  const StopFlag stop{false};
  const Filter rare = must({keyword_is("k", "rare")});
  const bool small = index.config().full_scan_threshold.value_or(5000) > 0;
  for (const SparseVector& q : queries()) {
    const QueryVector query{Vector(q)};
    const QueryVector* batch[] = {&query};
    for (const size_t top : {1u, 10u, 50u}) {
      for (const Filter* filter : {static_cast<const Filter*>(nullptr), &rare}) {
        const auto hits = index.search(batch, filter, top, nullptr, stop);
        ASSERT_EQ(hits.size(), 1u);
        std::vector<float> got;
        for (const auto& h : hits[0]) {
          EXPECT_TRUE(env.live(h.idx)) << what << ": point " << h.idx;
          if (filter) {
            EXPECT_EQ(h.idx % 10, 0u) << what;
          }
          got.push_back(h.score);
        }
        const auto want = env.expected(q, top, filter != nullptr, filter != nullptr && small);
        ASSERT_EQ(got.size(), want.size()) << what << " top " << top << (filter ? " rare" : "");
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << what;
      }
    }
  }
}

TEST(SparseVectorIndex, SearchesMatchBruteForceInEveryKindAndReopen) {
  // Threshold 0: filters are checked during the posting-list walk; a huge one: the filter's
  // points are scored directly.
  for (const std::optional<uint64_t> threshold :
       {std::optional<uint64_t>(0), std::optional<uint64_t>(1u << 30)}) {
    const std::string t = threshold == 0u ? "walk" : "direct";
    {
      SparseIndexEnv env;
      auto index = env.open<InvertedIndexRam>(SparseIndexType::kMutableRam, threshold);
      expect_brute_force(env, index, "mutable " + t);
    }
    {
      SparseIndexEnv env;
      auto index = env.open<InvertedIndexRam>(SparseIndexType::kImmutableRam, threshold);
      index.build_index(nullptr, StopFlag{false});
      expect_brute_force(env, index, "immutable " + t);
      expect_brute_force(env, env.open<InvertedIndexRam>(SparseIndexType::kImmutableRam, threshold),
                         "immutable reopened " + t);
    }
    {
      SparseIndexEnv env;
      auto index = env.open<InvertedIndexMmap>(SparseIndexType::kMmap, threshold);
      index.build_index(nullptr, StopFlag{false});
      expect_brute_force(env, index, "mmap " + t);
      expect_brute_force(env, env.open<InvertedIndexMmap>(SparseIndexType::kMmap, threshold),
                         "mmap reopened " + t);
    }
  }
}

TEST(SparseVectorIndex, UnbuiltIndexFindsNothingThenListsItsFiles) {
  SparseIndexEnv env;
  auto index = env.open<InvertedIndexMmap>(SparseIndexType::kMmap, std::nullopt);
  EXPECT_TRUE(index.files().empty());
  const QueryVector query{Vector(SparseVector{{0}, {1.0f}})};
  const QueryVector* batch[] = {&query};
  EXPECT_TRUE(index.search(batch, nullptr, 5, nullptr, StopFlag{false})[0].empty());
  index.build_index(nullptr, StopFlag{false});
  const fs::path d = env.dir();
  EXPECT_EQ(index.files(),
            (std::vector<fs::path>{d / "indices_tracker.json", d / "sparse_index_config.json",
                                   d / "inverted_index.data", d / "inverted_index_config.json"}));
  EXPECT_EQ(testing::read_all(d / "sparse_index_config.json"),
            R"({"full_scan_threshold":null,"index_type":"Mmap"})");
  EXPECT_FALSE(index.search(batch, nullptr, 5, nullptr, StopFlag{false})[0].empty());

  // Without the tracker file every stored internal id maps to itself.
  fs::remove(d / "indices_tracker.json");
  const auto reopened = env.open<InvertedIndexMmap>(SparseIndexType::kMmap, std::nullopt);
  EXPECT_EQ(reopened.indices_tracker().map.size(), reopened.inverted_index().posting_count());
  EXPECT_EQ(reopened.indices_tracker().map.at(7), 7u);
}

TEST(SparseVectorIndex, FailedMmapRebuildLeavesTheLiveIndexSearchable) {
  SparseIndexEnv env;
  auto index = env.open<InvertedIndexMmap>(SparseIndexType::kMmap, std::nullopt);
  index.build_index(nullptr, StopFlag{false});
  // New vectors arrive; the rebuild then fails before its data file is in place.
  for (PointOffsetType p = 100; p < 300; ++p) {
    (*env.storage_->borrow_mut()).insert_vector(p, SparseVector{{5}, {1.0f}});
  }
  fs::create_directories(env.dir() / "inverted_index.data.tmp" / "x");
  EXPECT_THROW(index.build_index(nullptr, StopFlag{false}), OperationError);
  for (PointOffsetType p = 100; p < 300; ++p) {
    (*env.storage_->borrow_mut()).insert_vector(p, env.vectors_[p]);
  }
  expect_brute_force(env, index, "after failed rebuild");
  expect_brute_force(env, env.open<InvertedIndexMmap>(SparseIndexType::kMmap, std::nullopt),
                     "reopened after failed rebuild");
}

TEST(SparseVectorIndex, UpdatesAndRefusals) {
  SparseIndexEnv env;
  auto mutable_index = env.open<InvertedIndexRam>(SparseIndexType::kMutableRam, std::nullopt);
  const SparseVector fresh{{999999937}, {4.0f}};
  mutable_index.update_vector(7, fresh);
  mutable_index.update_vector(8, SparseVector{});  // changes nothing
  const QueryVector query{Vector(fresh)};
  const QueryVector* batch[] = {&query};
  const auto hits = mutable_index.search(batch, nullptr, 3, nullptr, StopFlag{false});
  ASSERT_EQ(hits[0].size(), 1u);
  EXPECT_EQ(hits[0][0].idx, 7u);
  EXPECT_FLOAT_EQ(hits[0][0].score, 16.0f);

  const DenseVector dense{1.0f};
  struct Case {
    const char* name;
    std::function<void()> call;
    OperationError::Kind kind;
  };
  auto immutable = env.open<InvertedIndexRam>(SparseIndexType::kImmutableRam, std::nullopt);
  const QueryVector dense_query{Vector(dense)};
  const QueryVector* dense_batch[] = {&dense_query};
  const std::vector<Case> cases = {
      {"update of an immutable index", [&] { immutable.update_vector(1, fresh); },
       OperationError::Kind::kServiceError},
      {"dense update", [&] { mutable_index.update_vector(1, VectorRef(dense)); },
       OperationError::Kind::kWrongSparse},
      {"dense query",
       [&] { mutable_index.search(dense_batch, nullptr, 3, nullptr, StopFlag{false}); },
       OperationError::Kind::kWrongSparse},
      {"stopped search", [&] { mutable_index.search(batch, nullptr, 3, nullptr, StopFlag{true}); },
       OperationError::Kind::kCancelled},
      {"stopped build", [&] { immutable.build_index(nullptr, StopFlag{true}); },
       OperationError::Kind::kCancelled},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " succeeded";
    } catch (const OperationError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.display();
    }
  }
  EXPECT_EQ(mutable_index.search(batch, nullptr, 0, nullptr, StopFlag{false}).size(), 1u);
  const auto t = mutable_index.get_telemetry_data(false);
  EXPECT_EQ(t.unfiltered_sparse.count, 1u);
}

TEST(SparseVectorIndex, SegmentsIndexTheirSparseVectorsAndReopen) {
  const StopFlag stop{false};
  const SparseVector query{{70000, 12}, {1.0f, 2.0f}};
  auto best_ids = [&](const Segment& s) {
    std::vector<ExtendedPointId> ids;
    for (const auto& p : s.search("words", QueryVector(Vector(query)), WithPayload{}, WithVector{},
                                  nullptr, 10, nullptr, stop)) {
      ids.push_back(p.id);
    }
    return ids;
  };
  testing::TempDir dir;
  SegmentConfig config;
  config.sparse_vector_data["words"].index.index_type = SparseIndexType::kMutableRam;
  fs::path path;
  {
    auto s = build_segment(dir.path(), config, true);
    path = s->segment_path();
    const std::vector<std::pair<uint64_t, SparseVector>> points = {
        {1, {{12, 3}, {1.0f, 9.0f}}},  // score 2
        {2, {{70000}, {5.0f}}},        // score 5
        {3, {{3}, {1.0f}}},            // shares nothing
    };
    for (const auto& [id, v] : points) {
      s->upsert_point(1, ExtendedPointId(id), NamedVectors::from_ref("words", v));
    }
    EXPECT_EQ(s->vector_data().at("words").vector_index->borrow()->kind(),
              VectorIndexEnum::Kind::kSparseRam);
    EXPECT_EQ(best_ids(*s), (std::vector<ExtendedPointId>{ExtendedPointId(uint64_t{2}),
                                                          ExtendedPointId(uint64_t{1})}));
    s->flush(true);
  }
  // Rebuilt from the stored vectors at open.
  auto reopened = load_segment(path, stop);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(best_ids(*reopened), (std::vector<ExtendedPointId>{ExtendedPointId(uint64_t{2}),
                                                               ExtendedPointId(uint64_t{1})}));

  // A memory-mapped sparse index takes no upserts; it is built whole.
  config.sparse_vector_data["words"].index.index_type = SparseIndexType::kMmap;
  auto mapped = build_segment(dir.path(), config, true);
  EXPECT_EQ(mapped->vector_data().at("words").vector_index->borrow()->kind(),
            VectorIndexEnum::Kind::kSparseMmap);
  EXPECT_TRUE(best_ids(*mapped).empty());
}

}  // namespace sparse_vector_index_test
}  // namespace
}  // namespace quorva::segment
