// Recommendation, discovery and context scores, and the custom scorers over dense and sparse
// storages.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/query_scorer.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {
namespace {
namespace query_scoring_test {

using testing::error_of;
using testing::TempDir;

StopFlag not_stopped{false};
constexpr float kNone = -INFINITY;

TEST(RecoScore, WorkedValues) {
  struct Case {
    float p, n, score;
  };
  for (const Case& c :
       {Case{0.8f, 0.3f, 0.7222222f}, Case{0.3f, 0.8f, -0.7222222f}, Case{0.5f, 0.5f, -0.6666667f},
        Case{10.0f, 2.0f, 0.9545455f}, Case{0.8f, kNone, 0.7222222f},
        Case{kNone, 0.3f, -0.6153846f}, Case{0.0f, kNone, 0.5f}, Case{kNone, 0.0f, -0.5f},
        Case{-1.0f, -4.0f, 0.25f}, Case{-4.0f, -1.0f, -0.25f}, Case{-4.0f, kNone, 0.099999994f}}) {
    EXPECT_NEAR(reco_score(c.p, c.n), c.score, 1e-7) << c.p << " " << c.n;
  }
  EXPECT_TRUE(std::isnan(reco_score(kNone, kNone)));
  EXPECT_EQ(reco_score(11184810.0f, kNone), 1.0f);
  EXPECT_EQ(reco_score(kNone, 11184810.0f), -1.0f);
  // Best of each list under the total order; an empty query scores NaN.
  RecoQuery<float> q{{0.1f, 0.8f, 0.3f}, {0.2f}};
  EXPECT_NEAR(q.score_by([](float s) { return s; }), 0.7222222f, 1e-7);
  EXPECT_TRUE(std::isnan(RecoQuery<float>{}.score_by([](float s) { return s; })));
  // A NaN best positive never wins; a NaN best negative makes the score NaN.
  EXPECT_LT((RecoQuery<float>{{NAN}, {0.1f}}.score_by([](float s) { return s; })), 0.0f);
  EXPECT_TRUE(std::isnan(RecoQuery<float>{{0.5f}, {NAN}}.score_by([](float s) { return s; })));
}

TEST(ContextScore, LossesAndRanks) {
  auto score = [](std::vector<std::pair<float, float>> pairs) {
    ContextQuery<float> q;
    for (auto [p, n] : pairs) q.pairs.push_back({p, n});
    return q.score_by([](float s) { return s; });
  };
  const float none = score({});
  EXPECT_EQ(none, 0.0f);
  EXPECT_TRUE(std::signbit(none));
  const float satisfied = score({{0.9f, 0.2f}});
  EXPECT_EQ(satisfied, 0.0f);
  EXPECT_FALSE(std::signbit(satisfied));
  EXPECT_EQ(score({{0.5f, 0.5f}}), -(0x1p-23f - 0x1p-46f));
  EXPECT_EQ(score({{0.0f, 1.0f}}), std::nextafter(-0.5f, -1.0f));
  EXPECT_NEAR(score({{0.2f, 0.7f}}), -0.33333337f, 1e-7);
  EXPECT_NEAR(score({{-1.0f, 1.0f}}), -0.6666667f, 1e-7);
  EXPECT_NEAR(score({{0.0f, 1.0f}, {0.2f, 0.7f}}), -0.8333334f, 1e-7);
  EXPECT_EQ(score({{NAN, 1.0f}}), 0.0f);  // a NaN difference costs nothing
  EXPECT_TRUE(std::isnan(score({{-INFINITY, 1.0f}})));
  auto rank = [](float p, float n) {
    return ContextPair<float>{p, n}.rank_by([](float s) { return s; });
  };
  EXPECT_EQ(rank(0.0f, -0.0f), 1);
  EXPECT_EQ(rank(-0.0f, 0.0f), -1);
  EXPECT_EQ(rank(0.0f, 0.0f), 0);
  EXPECT_EQ(rank(NAN, 1e30f), 1);
}

TEST(DiscoveryScore, RanksAndTheTarget) {
  auto score = [](int32_t r, float s) { return discovery_score(r, s); };
  EXPECT_EQ(score(1, 1.0f), 1.75f);
  EXPECT_EQ(score(-1, 1.0f), -0.25f);
  EXPECT_EQ(score(0, 1.0f), 0.75f);
  EXPECT_EQ(score(2, 1.0f), 2.75f);
  EXPECT_EQ(score(3, -3.0f), 3.125f);
  EXPECT_EQ(score(-2, -1.0f), -1.75f);
  EXPECT_EQ(score(0, 0.0f), 0.5f);
  EXPECT_EQ(score(2, 10000000.0f), 3.0f);
  EXPECT_EQ(score(3, -16777216.0f), 3.0f);
  EXPECT_TRUE(std::isnan(score(0, INFINITY)));
}

struct DenseFixture {
  TempDir dir;
  VectorStorageCell storage;
  BitVec points;
  DenseFixture(Distance d, const std::vector<DenseVector>& vectors)
      : points(vectors.size(), false) {
    storage = open_appendable_memmap_vector_storage(dir.path(), 2, d, not_stopped);
    for (PointOffsetType i = 0; i < vectors.size(); ++i) {
      const auto v = preprocess_vector(d, vectors[i]);
      storage->borrow_mut()->insert_vector(i, VectorRef(std::span<const float>(v)));
    }
  }
  std::vector<float> scores(QueryVector q) {
    auto s =
        new_stoppable_raw_scorer(std::move(q), *storage->borrow(), points.as_slice(), not_stopped);
    std::vector<float> out;
    for (PointOffsetType i = 0; i < points.size(); ++i) out.push_back(s->score_point(i));
    return out;
  }
};

ContextPair<Vector> pair(DenseVector p, DenseVector n) {
  return {Vector(std::move(p)), Vector(std::move(n))};
}

TEST(CustomScorers, DiscoveryOverDenseStorages) {
  DenseFixture dot(Distance::kDot, {{1, 1}, {1, -1}, {2, 0}, {0, 0}});
  auto d = dot.scores(
      QueryVector(DiscoveryQuery<Vector>{Vector(DenseVector{1, 0}), {pair({0, 1}, {0, -1})}}));
  EXPECT_EQ(d[0], 1.75f);
  EXPECT_EQ(d[1], -0.25f);
  EXPECT_FLOAT_EQ(d[2], 0.8333333f);
  EXPECT_EQ(d[3], 0.5f);
  DenseFixture euclid(Distance::kEuclid, {{0.5f, 0}, {-0.5f, 0}, {0, 3}});
  auto e = euclid.scores(
      QueryVector(DiscoveryQuery<Vector>{Vector(DenseVector{0, 0}), {pair({1, 0}, {-1, 0})}}));
  EXPECT_FLOAT_EQ(e[0], 1.4f);
  EXPECT_FLOAT_EQ(e[1], -0.6f);
  EXPECT_FLOAT_EQ(e[2], 0.05f);
  // The target is converted (and reported) before any pair.
  auto err = error_of([&] {
    dot.scores(QueryVector(DiscoveryQuery<Vector>{Vector(SparseVector{}), {pair({0, 1}, {0, 1})}}));
  });
  EXPECT_EQ(err.kind(), OperationError::Kind::kWrongSparse);
  DiscoveryQuery<Vector> multi{Vector(DenseVector{1, 0}), {pair({0, 1}, {0, 1})}};
  multi.pairs.push_back({Vector(DenseVector{0, 1}), Vector(MultiDenseVector{})});
  EXPECT_EQ(error_of([&] { dot.scores(QueryVector(multi)); }).kind(),
            OperationError::Kind::kWrongMulti);
}

TEST(CustomScorers, RecommendAndContextOverDenseStorages) {
  // On a cosine storage examples are normalised: (3, 4) scores like (0.6, 0.8).
  DenseFixture cosine(Distance::kCosine, {{1, 0}, {0.6f, 0.8f}});
  auto r = cosine.scores(QueryVector(RecoQuery<Vector>{{Vector(DenseVector{3, 4})}, {}}));
  EXPECT_FLOAT_EQ(r[0], reco_score(0.6f, kNone));
  // The same vector as positive and negative: a tie, which the negative wins.
  auto tie = cosine.scores(
      QueryVector(RecoQuery<Vector>{{Vector(DenseVector{1, 0})}, {Vector(DenseVector{1, 0})}}));
  EXPECT_LT(tie[0], 0.0f);
  EXPECT_NEAR(tie[0], -0.75f, 1e-6);
  DenseFixture euclid(Distance::kEuclid, {{0, 0}});
  auto c = euclid.scores(QueryVector(ContextQuery<Vector>{{pair({0, 0}, {1, 0})}}));
  EXPECT_EQ(c[0], 0.0f);  // -0 vs -1: satisfied
  auto scorer =
      new_stoppable_raw_scorer(QueryVector(ContextQuery<Vector>{{pair({0, 0}, {1, 0})}}),
                               *euclid.storage->borrow(), euclid.points.as_slice(), not_stopped);
  EXPECT_EQ(error_of([&] { scorer->score_internal(0, 0); }).description(), kCustomScoreInternal);
  // No pairs: every point scores -0.0 and the top offsets are the smallest ones.
  DenseFixture many(Distance::kDot, {{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  auto empty =
      new_stoppable_raw_scorer(QueryVector(ContextQuery<Vector>{}), *many.storage->borrow(),
                               many.points.as_slice(), not_stopped);
  auto top = empty->peek_top_all(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_TRUE((top[0].idx == 0 || top[0].idx == 1) && (top[1].idx == 0 || top[1].idx == 1));
}

TEST(CustomScorers, SparseSimilarityAndScorer) {
  auto sim = [](SparseVector a, SparseVector b) { return a.score(b); };
  EXPECT_EQ(sim({{1, 3, 5}, {1, 2, 3}}, {{3, 4, 5}, {10, 100, 1000}}), 3020.0f);
  EXPECT_EQ(sim({{1}, {1}}, {{2}, {1}}), 0.0f);
  EXPECT_FALSE(std::signbit(sim({{1}, {1}}, {{2}, {1}})));
  EXPECT_EQ(sim({}, {{2}, {1}}), 0.0f);
  EXPECT_EQ(sim({{1, 2}, {1, -1}}, {{1, 2}, {1, 1}}), 0.0f);
  EXPECT_EQ(sim({{2, 2}, {3, 5}}, {{2}, {7}}), 21.0f);
  SparseVector unsorted{{5, 1}, {2, 3}};
  unsorted.sort_by_indices();
  EXPECT_EQ(unsorted, (SparseVector{{1, 5}, {3, 2}}));
  SparseVector stable{{2, 1, 2}, {1, 2, 3}};
  stable.sort_by_indices();
  EXPECT_EQ(stable, (SparseVector{{1, 2, 2}, {2, 1, 3}}));

  TempDir dir;
  auto db = open_db(dir.path(), {"vector"});
  auto storage = open_simple_sparse_vector_storage(db, "vector", not_stopped);
  const SparseVector stored{{1, 3, 5}, {1, 2, 3}};
  storage->borrow_mut()->insert_vector(0, VectorRef(stored));
  storage->borrow_mut()->insert_vector(1, VectorRef(SparseVector{}));
  BitVec points(3, false);
  // Examples given out of order are sorted when the scorer is built.
  auto s = new_stoppable_raw_scorer(
      QueryVector(RecoQuery<Vector>{{Vector(SparseVector{{5, 3, 4}, {1000, 10, 100}})}, {}}),
      *storage->borrow(), points.as_slice(), not_stopped);
  EXPECT_FLOAT_EQ(s->score_point(0), reco_score(3020.0f, kNone));
  EXPECT_EQ(s->score_point(1), 0.5f);  // an empty stored vector: every similarity 0
  // A stored vector that cannot be read is reported, and the process goes on.
  auto e = error_of([&] { s->score_point(2); });
  EXPECT_EQ(e.description().rfind("Failed to get sparse vector: ", 0), 0u) << e.description();
  EXPECT_EQ(error_of([&] { s->score_internal(0, 1); }).description(), kCustomScoreInternal);
}

TEST(QueryVector, DeepCopiesAndConversionOrder) {
  RecoQuery<Vector> q{{Vector(DenseVector{1}), Vector(DenseVector{2})}, {Vector(DenseVector{3})}};
  QueryVector original(q);
  QueryVector copy = original;
  copy.recommend().positives[0].dense()[0] = 9;
  EXPECT_EQ(original.recommend().positives[0].dense()[0], 1.0f);
  EXPECT_FALSE(copy == original);
  std::vector<float> seen;
  original.for_each_vector([&](const Vector& v) { seen.push_back(v.dense()[0]); });
  EXPECT_EQ(seen, (std::vector<float>{1, 2, 3}));
  // Empty lists convert to empty lists.
  auto converted =
      RecoQuery<Vector>{}.transform<DenseVector>([](Vector v) { return into_dense(std::move(v)); });
  EXPECT_TRUE(converted.positives.empty() && converted.negatives.empty());
  NamedVectors named;
  named.insert("a", CowVector(Vector(DenseVector{1})));
  named.insert("a", CowVector(Vector(DenseVector{2})));
  auto owned = std::move(named).into_owned_map();
  EXPECT_EQ(owned.at("a").dense()[0], 2.0f);
}

}  // namespace query_scoring_test
}  // namespace
}  // namespace quorva::segment
