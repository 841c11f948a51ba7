#include "vector_engine/segment/vector_storage/raw_scorer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {
namespace {
namespace raw_scorer_test {

using testing::error_of;
using testing::TempDir;

StopFlag not_stopped{false};

// An appendable storage with the given vectors and a point-deletion set of `points` bits.
struct Fixture {
  TempDir dir;
  VectorStorageCell storage;
  BitVec point_deleted;

  Fixture(Distance distance, const std::vector<std::vector<float>>& vectors, size_t points)
      : point_deleted(points, false) {
    storage = open_appendable_memmap_vector_storage(
        dir.path(), vectors.empty() ? 2 : vectors[0].size(), distance, not_stopped);
    auto s = storage->borrow_mut();
    for (PointOffsetType i = 0; i < vectors.size(); ++i) {
      const auto v = preprocess_vector(distance, vectors[i]);
      s->insert_vector(i, VectorRef(std::span<const float>(v)));
    }
  }
  std::unique_ptr<RawScorer> scorer(QueryVector q, const StopFlag& stop = not_stopped) {
    return new_stoppable_raw_scorer(std::move(q), *storage->borrow(), point_deleted.as_slice(),
                                    stop);
  }
};

std::vector<PointOffsetType> ids(const std::vector<ScoredPointOffset>& v) {
  std::vector<PointOffsetType> out;
  for (auto& p : v) out.push_back(p.idx);
  return out;
}

TEST(RawScorer, NearestTopKUnderEachMetric) {
  const std::vector<std::vector<float>> vectors = {{1, 0}, {0, 1}, {0.9f, 0.1f}, {-1, 0}, {3, 4}};
  struct Case {
    Distance distance;
    std::vector<PointOffsetType> top3;
  };
  for (const Case& c :
       {Case{Distance::kCosine, {0, 2, 4}}, Case{Distance::kDot, {4, 0, 2}},
        Case{Distance::kEuclid, {0, 2, 1}}, Case{Distance::kManhattan, {0, 2, 1}}}) {
    Fixture f(c.distance, vectors, 5);
    auto s = f.scorer(Vector(DenseVector{1, 0}));
    EXPECT_EQ(ids(s->peek_top_all(3)), c.top3) << distance_name(c.distance);
  }
  // A cosine query (3, 4) is normalised in the scorer: a stored (1, 0) scores 0.6.
  Fixture f(Distance::kCosine, vectors, 5);
  EXPECT_FLOAT_EQ(f.scorer(Vector(DenseVector{3, 4}))->score_point(0), 0.6f);
  // An all-zero cosine query scores zero against everything.
  EXPECT_EQ(f.scorer(Vector(DenseVector{0, 0}))->score_point(4), 0.0f);
  // A Euclid query equal to a stored vector scores -0.0 for it.
  Fixture e(Distance::kEuclid, vectors, 5);
  const float self = e.scorer(Vector(DenseVector{0, 1}))->score_point(1);
  EXPECT_EQ(self, 0.0f);
  EXPECT_TRUE(std::signbit(self));
  // score_internal: squared length for dot, -0.0 for Euclid.
  Fixture d(Distance::kDot, vectors, 5);
  EXPECT_EQ(d.scorer(Vector(DenseVector{1, 0}))->score_internal(4, 4), 25.0f);
  EXPECT_EQ(e.scorer(Vector(DenseVector{1, 0}))->score_internal(3, 3), 0.0f);
}

TEST(RawScorer, LivenessTopZeroTiesAndBuffers) {
  Fixture f(Distance::kDot, {{1, 0}, {1, 0}, {1, 0}, {2, 0}, {0, 0}, {1, 0}}, 6);
  f.point_deleted.set(3, true);  // the best point is deleted
  f.storage->borrow_mut()->delete_vector(5);
  auto s = f.scorer(Vector(DenseVector{1, 0}));
  EXPECT_TRUE(s->peek_top_all(0).empty());
  // Equal scores at the cut: the earlier candidate stays.
  EXPECT_EQ(ids(s->peek_top_all(1)), (std::vector<PointOffsetType>{0}));
  // A top larger than the live candidates gives every live one, best first.
  auto all = s->peek_top_all(10);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().idx, 4u);
  // score_points writes live points up to the buffer's end.
  std::vector<ScoredPointOffset> buffer(3);
  const std::vector<PointOffsetType> points = {0, 3, 1, 5, 2, 4};
  EXPECT_EQ(s->score_points(points, buffer), 3u);
  EXPECT_EQ(ids(buffer), (std::vector<PointOffsetType>{0, 1, 2}));
  // Deleted offsets are scored without checks.
  EXPECT_EQ(s->score_point(3), 2.0f);
  SpanOffsetIterator it(points);
  EXPECT_EQ(s->score_points_unfiltered(it).size(), 6u);
  SpanOffsetIterator it2(points);
  auto two = ids(s->peek_top_iter(it2, 2));  // the order among equal scores is open
  std::sort(two.begin(), two.end());
  EXPECT_EQ(two, (std::vector<PointOffsetType>{0, 1}));
}

TEST(RawScorer, BatchedScansMatchEveryLiveScoreSorted) {
  // Several batches of 32-dimension vectors (long enough for the vector kernels), some points
  // and vectors deleted, offsets visited out of order.
  constexpr size_t kCount = 300;
  std::vector<std::vector<float>> vectors(kCount, std::vector<float>(32));
  for (size_t i = 0; i < kCount; ++i) {
    for (size_t k = 0; k < 32; ++k) vectors[i][k] = std::sin(static_cast<float>(i * 31 + k * 7));
  }
  Fixture f(Distance::kDot, vectors, kCount);
  for (PointOffsetType i = 0; i < kCount; i += 7) f.point_deleted.set(i, true);
  for (PointOffsetType i = 3; i < kCount; i += 11) f.storage->borrow_mut()->delete_vector(i);
  auto s = f.scorer(Vector(DenseVector(vectors[5])));
  std::vector<float> live;
  std::vector<PointOffsetType> order;
  for (PointOffsetType i = 0; i < kCount; ++i) {
    order.push_back(kCount - 1 - i);
    if (s->check_vector(i)) live.push_back(s->score_point(i));
  }
  std::sort(live.rbegin(), live.rend());
  live.resize(25);
  auto scores = [&](const std::vector<ScoredPointOffset>& got) {
    std::vector<float> out;
    for (const auto& p : got) {
      EXPECT_TRUE(s->check_vector(p.idx));
      EXPECT_EQ(p.score, s->score_point(p.idx));
      out.push_back(p.score);
    }
    return out;
  };
  EXPECT_EQ(scores(s->peek_top_all(25)), live);
  SpanOffsetIterator it(order);
  EXPECT_EQ(scores(s->peek_top_iter(it, 25)), live);
}

TEST(RawScorer, FlagsBeyondTheirEnds) {
  Fixture f(Distance::kDot, {{1, 0}, {2, 0}, {3, 0}}, 2);  // point flags shorter than the storage
  auto s = f.scorer(Vector(DenseVector{1, 0}));
  EXPECT_TRUE(s->check_vector(1));   // inside the point flags, beyond no vector flag
  EXPECT_FALSE(s->check_vector(2));  // beyond the point flags: never live
  EXPECT_EQ(ids(s->peek_top_all(5)), (std::vector<PointOffsetType>{1, 0}));
}

TEST(RawScorer, StopFlag) {
  Fixture f(Distance::kDot, {{1, 0}, {2, 0}}, 2);
  StopFlag stop{true};
  auto s = f.scorer(Vector(DenseVector{1, 0}), stop);
  EXPECT_TRUE(s->peek_top_all(5).empty());
  std::vector<ScoredPointOffset> buffer(2, ScoredPointOffset{99, 9});
  const std::vector<PointOffsetType> points = {0, 1};
  EXPECT_EQ(s->score_points(points, buffer), 0u);
  EXPECT_EQ(buffer[0].idx, 99u);
  SpanOffsetIterator it(points);
  EXPECT_TRUE(s->score_points_unfiltered(it).empty());

  // Set during the scan: the best of what was scored before.
  struct StopAfter final : OffsetIterator {
    std::vector<PointOffsetType> ids = {0, 1};
    size_t pos = 0;
    StopFlag* flag;
    std::optional<PointOffsetType> next() override {
      if (pos == 1) flag->store(true);
      if (pos >= ids.size()) return std::nullopt;
      return ids[pos++];
    }
  };
  StopFlag later{false};
  auto s2 = f.scorer(Vector(DenseVector{1, 0}), later);
  StopAfter after;
  after.flag = &later;
  EXPECT_EQ(ids(s2->peek_top_iter(after, 5)), (std::vector<PointOffsetType>{0}));
}

TEST(RawScorer, WrongKindsOfQueries) {
  Fixture f(Distance::kDot, {{1, 0}}, 1);
  EXPECT_EQ(error_of([&] {
              f.scorer(Vector(SparseVector{{1}, {1.0f}}));
            }).kind(),
            OperationError::Kind::kWrongSparse);
  EXPECT_EQ(error_of([&] {
              f.scorer(Vector(MultiDenseVector{{1, 0}}));
            }).kind(),
            OperationError::Kind::kWrongMulti);
  // Positives are converted before negatives.
  RecoQuery<Vector> q{{Vector(SparseVector{}), Vector(DenseVector{1, 0})},
                      {Vector(MultiDenseVector{})}};
  EXPECT_EQ(error_of([&] { f.scorer(QueryVector(q)); }).display(), "Wrong usage of sparse vectors");

  TempDir dir;
  auto db = open_db(dir.path(), {"vector"});
  auto sparse = open_simple_sparse_vector_storage(db, "vector", not_stopped);
  BitVec points(1, false);
  auto e = error_of([&] {
    new_stoppable_raw_scorer(Vector(SparseVector{{1}, {1.0f}}), *sparse->borrow(),
                             points.as_slice(), not_stopped);
  });
  EXPECT_EQ(e.display(), "Service runtime error: Raw scorer must not be used for nearest queries");
  RecoQuery<Vector> dense_example{{Vector(DenseVector{1})}, {}};
  EXPECT_EQ(error_of([&] {
              new_stoppable_raw_scorer(QueryVector(dense_example), *sparse->borrow(),
                                       points.as_slice(), not_stopped);
            }).kind(),
            OperationError::Kind::kWrongSparse);
}

TEST(RawScorer, ScorersOverEveryDenseStorageAgree) {
  TempDir dir;
  const std::vector<std::vector<float>> vectors = {{0.5f, 1, 2}, {3, 1, -1}, {0, 0, 1}, {2, 2, 2}};
  auto db = open_db(dir.path() / "db", {"vector"});
  auto simple = open_simple_vector_storage(db, "vector", 3, Distance::kEuclid, not_stopped);
  auto appendable =
      open_appendable_memmap_vector_storage(dir.path() / "app", 3, Distance::kEuclid, not_stopped);
  for (PointOffsetType i = 0; i < vectors.size(); ++i) {
    simple->borrow_mut()->insert_vector(i, VectorRef(std::span<const float>(vectors[i])));
    appendable->borrow_mut()->insert_vector(i, VectorRef(std::span<const float>(vectors[i])));
  }
  auto mmap = open_memmap_vector_storage(dir.path() / "mmap", 3, Distance::kEuclid);
  const std::vector<PointOffsetType> all = {0, 1, 2, 3};
  mmap->borrow_mut()->update_from(*simple->borrow(), all, not_stopped);
  BitVec points(4, false);
  for (auto* cell : {&simple, &appendable, &mmap}) {
    auto s = new_stoppable_raw_scorer(Vector(DenseVector{1, 1, 1}), *(*cell)->borrow(),
                                      points.as_slice(), not_stopped);
    auto top = s->peek_top_all(4);
    EXPECT_EQ(ids(top), (std::vector<PointOffsetType>{0, 2, 3, 1}));
    EXPECT_EQ(top[0].score, -1.25f);
    EXPECT_EQ(top[3].score, -8.0f);
  }
}

}  // namespace raw_scorer_test
}  // namespace
}  // namespace quorva::segment
