// The HNSW index over a real vector storage, id tracker and payload index: recall against exact
// search with and without filters, the search paths the cardinality chooses, deleted points,
// saving and reopening in both links forms, damaged files at open, cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "base/thread_rng/thread_rng.h"
#include "vector_engine/segment/index/vector_index.h"
#include "vector_engine/segment/tests/payload_fixture.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_scorer.h"

namespace quorva::segment {
namespace {
namespace hnsw_index_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::TempDir;
using testing::payload::keyword_is;
using testing::payload::must;
using testing::payload::PayloadIndexEnv;

constexpr size_t kDim = 32;
constexpr size_t kPoints = 4000;

// Clustered unit vectors; each point carries one keyword: "p1" (1%), "p10" (10%), "p50" (50%)
// or "rest".
class HnswEnv {
 public:
  HnswEnv() {
    thread_rng::set_seed_for_testing(7);
    auto index = env_.open();
    index->set_indexed(JsonPathV2("k"), PayloadSchemaType::kKeyword);
    storage_ = open_simple_vector_storage(env_.segment_db(), "vector", kDim, Distance::kDot, stop_);
    std::mt19937_64 rng(42);
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<double> unit;
    std::vector<std::vector<float>> centers(40, std::vector<float>(kDim));
    for (auto& c : centers)
      for (auto& x : c) x = normal(rng);
    for (PointOffsetType p = 0; p < kPoints; ++p) {
      std::vector<float> v = centers[rng() % centers.size()];
      for (auto& x : v) x += 0.4f * normal(rng);
      normalize(v);
      storage_->borrow_mut()->insert_vector(p, std::span<const float>(v));
      const double r = unit(rng);
      const char* k = r < 0.01 ? "p1" : r < 0.11 ? "p10" : r < 0.61 ? "p50" : "rest";
      env_.add_point(*index, p, std::string(R"({"k":")") + k + "\"}");
    }
    payload_index_ = make_shared_cell<std::unique_ptr<StructPayloadIndex>>(std::move(index));
  }
  ~HnswEnv() { thread_rng::set_seed_for_testing(std::nullopt); }

  static void normalize(std::vector<float>& v) {
    float n = 0;
    for (float x : v) n += x * x;
    for (auto& x : v) x /= std::sqrt(n);
  }

  // 10 KiB over 128-byte vectors: a threshold of 80 points.
  HNSWIndex open(bool mmap) {
    HnswConfig c;
    c.m = 16;
    c.ef_construct = 100;
    c.full_scan_threshold = 10;
    return HNSWIndex::open(dir_.path() / "hnsw", env_.tracker(), storage_, quantized_,
                           payload_index_, c, mmap);
  }

  std::vector<QueryVector> queries(size_t n) {
    std::mt19937_64 rng(9);
    std::vector<QueryVector> out;
    for (size_t i = 0; i < n; ++i) {
      // Queries near stored points, not on them.
      const auto stored =
          storage_->borrow()->get_dense(static_cast<PointOffsetType>(rng() % kPoints));
      std::vector<float> v(stored.begin(), stored.end());
      std::normal_distribution<float> normal;
      for (auto& x : v) x += 0.1f * normal(rng);
      normalize(v);
      out.emplace_back(Vector(DenseVector(std::move(v))));
    }
    return out;
  }

  PayloadIndexEnv env_;
  TempDir dir_;
  StopFlag stop_{false};
  VectorStorageCell storage_;
  QuantizedVectorsHandle quantized_ = std::make_shared<std::optional<QuantizedVectors>>();
  PayloadIndexCell payload_index_;
};

std::vector<const QueryVector*> refs(const std::vector<QueryVector>& qs) {
  std::vector<const QueryVector*> out;
  for (const auto& q : qs) out.push_back(&q);
  return out;
}

// Mean share of the exact top-10 that the index found.
double recall(const HNSWIndex& index, const std::vector<QueryVector>& qs, const Filter* filter,
              bool through_graph, const StopFlag& stop) {
  SearchParams exact;
  exact.exact = true;
  const auto q = refs(qs);
  const auto truth = index.search(q, filter, 10, &exact, stop);
  double sum = 0;
  for (size_t i = 0; i < qs.size(); ++i) {
    const auto got = through_graph ? index.search_with_graph(qs[i], filter, 10, nullptr, {}, stop)
                                   : index.search({&q[i], 1}, filter, 10, nullptr, stop)[0];
    std::set<PointOffsetType> expected;
    for (const auto& s : truth[i]) expected.insert(s.idx);
    size_t hit = 0;
    for (const auto& s : got) hit += expected.count(s.idx);
    sum += static_cast<double>(hit) / static_cast<double>(std::max<size_t>(1, truth[i].size()));
  }
  return sum / static_cast<double>(qs.size());
}

TEST(HnswIndex, RecallFilteredAndNotThenReopen) {
  HnswEnv env;
  HNSWIndex index = env.open(true);
  EXPECT_EQ(index.graph(), nullptr);
  EXPECT_TRUE(index.files().empty());
  EXPECT_EQ(index.config().full_scan_threshold, 80u);
  // No graph yet: the graph path answers empty lists.
  const auto qs = env.queries(60);
  EXPECT_TRUE(index.search(refs(qs), nullptr, 10, nullptr, env.stop_)[0].empty());

  index.build_index(std::make_shared<brenix_common::CpuPermit>(brenix_common::CpuPermit::dummy(0)),
                    env.stop_);
  ASSERT_NE(index.graph(), nullptr);
  EXPECT_EQ(index.files().size(), 2u);
  EXPECT_EQ(index.indexed_vector_count(), kPoints);
  EXPECT_GE(recall(index, qs, nullptr, false, env.stop_), 0.95);
  for (const char* k : {"p1", "p10", "p50"}) {
    SCOPED_TRACE(k);
    const Filter f = must({keyword_is("k", k)});
    // A walk of the graph with the filter; 1% is left to the scan (no block graph that small).
    if (std::string_view(k) != "p1") {
      EXPECT_GE(recall(index, qs, &f, true, env.stop_), 0.95);
    }
    EXPECT_GE(recall(index, qs, &f, false, env.stop_), 0.95);  // the path the estimate picks
    for (const auto& list : index.search(refs(qs), &f, 10, nullptr, env.stop_)) {
      for (const auto& s : list) {
        const Payload payload = env.payload_index_->borrow()->get()->payload(s.idx);
        const json::Value* value = payload.find("k");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->as_string(), k);
      }
    }
  }
  // 1% (about 40 points) is below the threshold: scanned; 50% goes through the graph.
  const auto t = index.get_telemetry_data(false);
  EXPECT_GT(t.filtered_small_cardinality.count, 0u);
  EXPECT_GT(t.filtered_large_cardinality.count, 0u);
  EXPECT_GT(t.unfiltered_hnsw.count, 0u);
  EXPECT_GT(t.unfiltered_exact.count, 0u);
  EXPECT_GT(t.filtered_exact.count, 0u);

  const auto before = index.search(refs(qs), nullptr, 10, nullptr, env.stop_);
  for (bool mmap : {false, true}) {
    SCOPED_TRACE(mmap);
    HNSWIndex reopened = env.open(mmap);
    ASSERT_NE(reopened.graph(), nullptr);
    EXPECT_EQ(reopened.config(), index.config());
    const auto after = reopened.search(refs(qs), nullptr, 10, nullptr, env.stop_);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      ASSERT_EQ(after[i].size(), before[i].size());
      for (size_t j = 0; j < after[i].size(); ++j) EXPECT_EQ(after[i][j].idx, before[i][j].idx);
    }
  }

  // Deleted points are never returned.
  std::set<PointOffsetType> dropped;
  for (const auto& list : before) {
    for (size_t j = 0; j < list.size(); j += 2) dropped.insert(list[j].idx);
  }
  for (PointOffsetType p : dropped)
    (*env.env_.tracker()->borrow_mut())->drop(ExtendedPointId(uint64_t{p}));
  for (const auto& list : index.search(refs(qs), nullptr, 10, nullptr, env.stop_)) {
    EXPECT_EQ(list.size(), 10u);
    for (const auto& s : list) EXPECT_EQ(dropped.count(s.idx), 0u) << s.idx;
  }
}

// Scores of `got` as the stored vectors give them.
std::vector<float> stored_scores(HnswEnv& env, const QueryVector& q,
                                 const std::vector<ScoredPointOffset>& got) {
  BitVec none(kPoints, false);
  auto raw = new_stoppable_raw_scorer(q, *env.storage_->borrow(), none.as_slice(), env.stop_);
  std::vector<float> out;
  for (const auto& s : got) out.push_back(raw->score_point(s.idx));
  return out;
}

std::vector<float> scores_of(const std::vector<ScoredPointOffset>& got) {
  std::vector<float> out;
  for (const auto& s : got) out.push_back(s.score);
  return out;
}

TEST(HnswIndex, QuantizedBuildAndSearchRescoreAndOversample) {
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "binary" : "scalar");
    HnswEnv env;
    const QuantizationConfig config = binary ? QuantizationConfig(BinaryQuantizationConfig{})
                                             : QuantizationConfig(ScalarQuantizationConfig{});
    *env.quantized_ = QuantizedVectors::create(*env.storage_->borrow(), config,
                                               env.dir_.path() / "quantized", 1, env.stop_);
    HNSWIndex index = env.open(false);
    index.build_index(
        std::make_shared<brenix_common::CpuPermit>(brenix_common::CpuPermit::dummy(2)), env.stop_);
    const auto qs = env.queries(60);
    const auto q = refs(qs);
    BitVec none(kPoints, false);

    SearchParams rescored;
    rescored.quantization = QuantizationSearchParams{false, true, 2.0};
    SearchParams quantized_only;
    quantized_only.quantization = QuantizationSearchParams{false, false, std::nullopt};
    SearchParams ignored;
    ignored.quantization = QuantizationSearchParams{true, true, 4.0};
    SearchParams exact;
    exact.exact = true;
    exact.quantization = QuantizationSearchParams{false, false, 3.0};

    const auto truth = index.search(q, nullptr, 10, &exact, env.stop_);
    double hits = 0;
    for (size_t i = 0; i < qs.size(); ++i) {
      // Rescored results carry the stored vectors' scores, best first, cut to the top asked.
      const auto r = index.search_with_graph(qs[i], nullptr, 10, &rescored, {}, env.stop_);
      ASSERT_EQ(r.size(), 10u);
      EXPECT_EQ(scores_of(r), stored_scores(env, qs[i], r));
      EXPECT_TRUE(std::is_sorted(r.rbegin(), r.rend()));
      std::set<PointOffsetType> expected;
      for (const auto& s : truth[i]) expected.insert(s.idx);
      for (const auto& s : r) hits += expected.count(s.idx);

      // Without rescoring the scores are the codes' own.
      const auto u = index.search_with_graph(qs[i], nullptr, 10, &quantized_only, {}, env.stop_);
      auto codes =
          build_quantized_raw_scorer(qs[i], **env.quantized_, none.as_slice(),
                                     env.storage_->borrow()->deleted_vector_bitslice(), env.stop_);
      ASSERT_FALSE(u.empty());
      for (const auto& s : u) EXPECT_EQ(s.score, codes->score_point(s.idx));

      // Ignoring the codes scores the stored vectors without rescoring.
      const auto g = index.search_with_graph(qs[i], nullptr, 10, &ignored, {}, env.stop_);
      EXPECT_EQ(g.size(), 10u);
      EXPECT_EQ(scores_of(g), stored_scores(env, qs[i], g));

      // Default rescoring: binary codes are rescored, scalar ones are not.
      const auto d = index.search_with_graph(qs[i], nullptr, 10, nullptr, {}, env.stop_);
      if (binary) {
        EXPECT_EQ(scores_of(d), stored_scores(env, qs[i], d));
      } else {
        for (const auto& s : d) EXPECT_EQ(s.score, codes->score_point(s.idx));
      }
    }
    // Scalar codes with rescoring find the exact top 10; binary codes of 32 dimensions are too
    // coarse for a recall bound (their scores are checked above).
    if (!binary) {
      EXPECT_GE(hits / (10.0 * static_cast<double>(qs.size())), 0.9);
    }

    // An exact filtered search scores the stored vectors even when quantization is not ignored.
    const Filter f = must({keyword_is("k", "p10")});
    const auto fx = index.search(q, &f, 10, &exact, env.stop_);
    for (size_t i = 0; i < qs.size(); ++i) {
      EXPECT_EQ(scores_of(fx[i]), stored_scores(env, qs[i], fx[i]));
    }
    // A small filter's plain scan oversamples on the codes and rescores on the vectors.
    const Filter small = must({keyword_is("k", "p1")});
    const auto fs = index.search(q, &small, 5, &rescored, env.stop_);
    for (size_t i = 0; i < qs.size(); ++i) {
      EXPECT_LE(fs[i].size(), 5u);
      EXPECT_EQ(scores_of(fs[i]), stored_scores(env, qs[i], fs[i]));
    }
  }
}

TEST(HnswIndex, DamagedFilesAndCancelledBuilds) {
  HnswEnv env;
  {
    HNSWIndex index = env.open(false);
    StopFlag stopped{true};
    const OperationError e = error_of([&] {
      index.build_index(
          std::make_shared<brenix_common::CpuPermit>(brenix_common::CpuPermit::dummy(2)), stopped);
    });
    EXPECT_TRUE(e.is(OperationError::Kind::kCancelled));
    EXPECT_EQ(e.description(), "process cancelled by service");
    EXPECT_EQ(index.graph(), nullptr);
    index.build_index(
        std::make_shared<brenix_common::CpuPermit>(brenix_common::CpuPermit::dummy(4)), env.stop_);
  }
  const fs::path links = env.dir_.path() / "hnsw" / "links.bin";
  const std::string good = testing::read_all(links);
  auto refused = [&](const std::string& bytes) {
    testing::write_all(links, bytes);
    for (bool mmap : {false, true}) {
      const OperationError e = error_of([&] { env.open(mmap); });
      EXPECT_TRUE(e.is(OperationError::Kind::kServiceError)) << e.display();
    }
  };
  refused(good.substr(0, good.size() / 2));
  std::string flipped = good;
  // The last link of the file (just before the padding and offsets) points far away.
  uint64_t header[5];
  std::memcpy(header, good.data(), sizeof(header));
  const size_t links_at = 64 + 8 * header[1] + 4 * header[0];
  const uint32_t far = 0xFFFF0000u;
  std::memcpy(flipped.data() + links_at + 4 * (header[2] - 1), &far, 4);
  refused(flipped);
  testing::write_all(links, good);
  EXPECT_NE(env.open(true).graph(), nullptr);
  testing::write_all(env.dir_.path() / "hnsw" / "hnsw_config.json", "{\"m\":");
  EXPECT_THROW(env.open(true), OperationError);
}

}  // namespace hnsw_index_test
}  // namespace
}  // namespace quorva::segment
