#include "vector_engine/segment/vector_storage/quantized/quantized_vectors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vector_engine/segment/common/rocksdb_wrapper.h"
#include "vector_engine/segment/tests/test_util.h"
#include "vector_engine/segment/vector_storage/quantized/quantized_scorer.h"

namespace quorva::segment {
namespace {
namespace quantized_vectors_test {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_all;
using testing::TempDir;
using testing::write_all;

StopFlag not_stopped{false};

std::vector<float> vector_of(size_t i, size_t dim) {
  std::vector<float> v(dim);
  for (size_t k = 0; k < dim; ++k) v[k] = std::sin(static_cast<float>(i * 7 + k * 3)) * 2.0f;
  return v;
}

enum class Source { kMemory, kChunkedMmap };

// A storage of `count` vectors of `dim` floats in `dir`.
VectorStorageCell make_storage(const fs::path& dir, Source source, size_t count, size_t dim,
                               Distance distance = Distance::kDot) {
  VectorStorageCell cell =
      source == Source::kMemory
          ? open_simple_vector_storage(open_db(dir / "db", {"vector"}), "vector", dim, distance,
                                       not_stopped)
          : open_appendable_memmap_vector_storage(dir / "vectors", dim, distance, not_stopped);
  for (size_t i = 0; i < count; ++i) {
    const auto v = vector_of(i, dim);
    cell->borrow_mut()->insert_vector(static_cast<PointOffsetType>(i),
                                      VectorRef(std::span<const float>(v)));
  }
  return cell;
}

std::vector<float> scores(const QuantizedVectors& qv, const std::vector<float>& query,
                          size_t count) {
  return std::visit(
      [&](const auto& e) {
        const auto q = e.encode_query(query);
        std::vector<float> out;
        for (size_t i = 0; i < count; ++i)
          out.push_back(e.score_point(q, static_cast<uint32_t>(i)));
        return out;
      },
      qv.encoding());
}

std::vector<PointOffsetType> ids_of(const std::vector<ScoredPointOffset>& v) {
  std::vector<PointOffsetType> out;
  for (const auto& p : v) out.push_back(p.idx);
  return out;
}

TEST(QuantizedVectors, EncodingAndCodePlaceFollowConfigAndStorage) {
  // Variant order: scalar, product, binary; in memory before mapped. Scalar codes are the
  // dimension rounded up to 16 plus a 4-byte correction.
  struct Case {
    Source source;
    QuantizationConfig config;
    size_t variant;
    size_t code_size;
  };
  const Case cases[] = {
      {Source::kChunkedMmap, ScalarQuantizationConfig{}, 1, 20},
      {Source::kMemory, ScalarQuantizationConfig{}, 0, 20},
      {Source::kChunkedMmap, ScalarQuantizationConfig{0.99f, false}, 1, 20},
      {Source::kChunkedMmap, ScalarQuantizationConfig{std::nullopt, true}, 0, 20},
      {Source::kChunkedMmap, ProductQuantizationConfig{CompressionRatio::kX8, std::nullopt}, 3, 3},
      {Source::kMemory, ProductQuantizationConfig{CompressionRatio::kX16, false}, 2, 2},
      {Source::kChunkedMmap, BinaryQuantizationConfig{true}, 4, 16},
      {Source::kChunkedMmap, BinaryQuantizationConfig{}, 5, 16},
  };
  const size_t count = 40, dim = 6;
  for (size_t n = 0; n < std::size(cases); ++n) {
    SCOPED_TRACE(n);
    const Case& c = cases[n];
    TempDir dir;
    auto storage = make_storage(dir.path(), c.source, count, dim);
    const fs::path qdir = dir.path() / "vectors";
    fs::create_directories(qdir);
    const auto created =
        QuantizedVectors::create(*storage->borrow(), c.config, qdir, 2, not_stopped);
    EXPECT_EQ(created.encoding().index(), c.variant);
    EXPECT_EQ(created.files(),
              (std::array<fs::path, 3>{qdir / "quantized.config.json", qdir / "quantized.data",
                                       qdir / "quantized.meta.json"}));
    for (const auto& f : created.files()) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::file_size(qdir / "quantized.data"), count * c.code_size);
    ASSERT_TRUE(QuantizedVectors::config_exists(qdir));

    const auto loaded = QuantizedVectors::load(*storage->borrow(), qdir);
    EXPECT_EQ(loaded.encoding().index(), c.variant);
    EXPECT_EQ(loaded.config(), created.config());
    const auto query = vector_of(1000, dim);
    EXPECT_EQ(scores(loaded, query, count), scores(created, query, count));
  }
}

TEST(QuantizedVectors, ConfigFileAndDistanceParameters) {
  struct Case {
    Distance distance;
    const char* params;
  };
  const Case cases[] = {
      {Distance::kDot, R"({"dim":4,"count":3,"distance_type":"Dot","invert":false})"},
      {Distance::kCosine, R"({"dim":4,"count":3,"distance_type":"Dot","invert":false})"},
      {Distance::kEuclid, R"({"dim":4,"count":3,"distance_type":"L2","invert":true})"},
      {Distance::kManhattan, R"({"dim":4,"count":3,"distance_type":"L1","invert":true})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto storage = make_storage(dir.path(), Source::kChunkedMmap, 3, 4, c.distance);
    const auto qv = QuantizedVectors::create(*storage->borrow(), ScalarQuantizationConfig{},
                                             dir.path() / "vectors", 1, not_stopped);
    EXPECT_EQ(qv.distance(), c.distance);
    EXPECT_EQ(
        read_all(dir.path() / "vectors/quantized.config.json"),
        std::string(R"({"quantization_config":{"scalar":{"type":"int8"}},"vector_parameters":)") +
            c.params + "}");
  }
}

TEST(QuantizedVectors, ConfigReaderAcceptsArrayAndUnknownKeysAndNeedsBothKeys) {
  auto read = [](std::string_view text) {
    json::Reader r(text);
    return read_quantized_vectors_config(r);
  };
  const QuantizedVectorsConfig want{BinaryQuantizationConfig{true},
                                    {3, 2, quantization::DistanceType::kL2, true}};
  EXPECT_EQ(
      read(R"({"x":1,"vector_parameters":{"dim":3,"count":2,"distance_type":"L2","invert":true},)"
           R"("quantization_config":{"binary":{"always_ram":true}}})"),
      want);
  EXPECT_EQ(read(R"([{"binary":{"always_ram":true}},[3,2,"L2",true]])"), want);
  EXPECT_THROW(read(R"({"quantization_config":{"binary":{}}})"), std::exception);
  EXPECT_THROW(read(R"([{"binary":{}}])"), std::exception);
}

TEST(QuantizedVectors, EmptyStorageAndStopFlag) {
  TempDir dir;
  StopFlag stopped{true};
  // The flag is looked at before each vector: with none, the copy is made.
  auto empty = make_storage(dir.path() / "a", Source::kChunkedMmap, 0, 4);
  QuantizedVectors::create(*empty->borrow(), ScalarQuantizationConfig{}, dir.path() / "a/vectors",
                           1, stopped);
  EXPECT_EQ(read_all(dir.path() / "a/vectors/quantized.data"), "");
  EXPECT_EQ(QuantizedVectors::load(*empty->borrow(), dir.path() / "a/vectors").encoding().index(),
            1u);

  const QuantizationConfig configs[] = {ScalarQuantizationConfig{}, BinaryQuantizationConfig{},
                                        ProductQuantizationConfig{}};
  for (const auto& config : configs) {
    TempDir d;
    auto storage = make_storage(d.path(), Source::kMemory, 10, 4);
    auto e = error_of(
        [&] { QuantizedVectors::create(*storage->borrow(), config, d.path() / "q", 1, stopped); });
    EXPECT_TRUE(e.is(OperationError::Kind::kCancelled));
    EXPECT_EQ(e.description(), "process cancelled by service");
    EXPECT_FALSE(QuantizedVectors::config_exists(d.path() / "q"));
  }
}

TEST(QuantizedVectors, FailedRecreateLeavesNoConfigOverNewCodes) {
  TempDir dir;
  auto storage = make_storage(dir.path(), Source::kChunkedMmap, 20, 8);
  const fs::path qdir = dir.path() / "vectors";
  QuantizedVectors::create(*storage->borrow(), ScalarQuantizationConfig{}, qdir, 1, not_stopped);
  ASSERT_TRUE(QuantizedVectors::config_exists(qdir));
  // A binary re-create writes its mapped codes first and is stopped: the scalar config would
  // otherwise describe a codes file that is no longer scalar.
  StopFlag stopped{true};
  auto e = error_of([&] {
    QuantizedVectors::create(*storage->borrow(), BinaryQuantizationConfig{}, qdir, 1, stopped);
  });
  EXPECT_TRUE(e.is(OperationError::Kind::kCancelled));
  EXPECT_FALSE(QuantizedVectors::config_exists(qdir));
  EXPECT_FALSE(fs::exists(qdir / "quantized.config.json"));
  // A successful re-create after it is loadable again.
  QuantizedVectors::create(*storage->borrow(), BinaryQuantizationConfig{}, qdir, 1, not_stopped);
  EXPECT_EQ(QuantizedVectors::load(*storage->borrow(), qdir).encoding().index(), 5u);
}

TEST(QuantizedVectors, BadInputIsRefusedWithoutWriting) {
  TempDir dir;
  auto db = open_db(dir.path() / "db", {"sparse"});
  auto sparse = open_simple_sparse_vector_storage(db, "sparse", not_stopped);
  auto e = error_of([&] {
    QuantizedVectors::create(*sparse->borrow(), ScalarQuantizationConfig{}, dir.path() / "q", 1,
                             not_stopped);
  });
  EXPECT_TRUE(e.is(OperationError::Kind::kWrongSparse));
  EXPECT_FALSE(fs::exists(dir.path() / "q"));

  auto storage = make_storage(dir.path(), Source::kChunkedMmap, 5, 4);
  const fs::path qdir = dir.path() / "vectors";
  // No config file.
  EXPECT_FALSE(QuantizedVectors::config_exists(qdir));
  error_of([&] { QuantizedVectors::load(*storage->borrow(), qdir); });

  QuantizedVectors::create(*storage->borrow(), ScalarQuantizationConfig{}, qdir, 1, not_stopped);
  const std::string codes = read_all(qdir / "quantized.data");
  // Short codes file, damaged metadata, damaged config: each an error, never a crash.
  write_all(qdir / "quantized.data", codes.substr(0, codes.size() - 1));
  e = error_of([&] { QuantizedVectors::load(*storage->borrow(), qdir); });
  EXPECT_NE(e.display().find("Loaded storage size"), std::string::npos) << e.display();
  write_all(qdir / "quantized.data", codes);
  const std::string meta = read_all(qdir / "quantized.meta.json");
  write_all(qdir / "quantized.meta.json", meta.substr(0, meta.size() / 2));
  error_of([&] { QuantizedVectors::load(*storage->borrow(), qdir); });
  write_all(qdir / "quantized.meta.json", meta);
  write_all(qdir / "quantized.config.json",
            R"({"quantization_config":{"scalar":{"type":"int8"}}})");
  error_of([&] { QuantizedVectors::load(*storage->borrow(), qdir); });
}

TEST(QuantizedVectors, GrownStorageStillLoadsTheOldCopy) {
  TempDir dir;
  auto storage = make_storage(dir.path(), Source::kChunkedMmap, 5, 4);
  const fs::path qdir = dir.path() / "vectors";
  QuantizedVectors::create(*storage->borrow(), BinaryQuantizationConfig{}, qdir, 1, not_stopped);
  const auto v = vector_of(99, 4);
  storage->borrow_mut()->insert_vector(5, VectorRef(std::span<const float>(v)));
  EXPECT_EQ(QuantizedVectors::load(*storage->borrow(), qdir).config().vector_parameters.count, 5u);
}

// Quantized copies of one memory-mapped storage, one per (config, always_ram) case.
struct ScorerFixture {
  TempDir dir;
  VectorStorageCell storage;
  BitVec point_deleted;
  ScorerFixture(Distance distance, size_t count, size_t dim) : point_deleted(count, false) {
    storage = make_storage(dir.path(), Source::kChunkedMmap, count, dim, distance);
  }
  QuantizedVectors copy(const QuantizationConfig& config, const std::string& name) {
    return QuantizedVectors::create(*storage->borrow(), config, dir.path() / name, 1, not_stopped);
  }
  std::unique_ptr<RawScorer> scorer(QueryVector q, const QuantizedVectors& qv) {
    return build_quantized_raw_scorer(std::move(q), qv, point_deleted.as_slice(),
                                      storage->borrow()->deleted_vector_bitslice(), not_stopped);
  }
};

const QuantizationConfig kAllKinds[] = {
    ScalarQuantizationConfig{}, ProductQuantizationConfig{CompressionRatio::kX8, std::nullopt},
    BinaryQuantizationConfig{}};

TEST(QuantizedScorer, NearestScoresThePreprocessedEncodedQuery) {
  for (Distance distance : {Distance::kCosine, Distance::kEuclid, Distance::kManhattan}) {
    for (size_t k = 0; k < std::size(kAllKinds); ++k) {
      SCOPED_TRACE(std::to_string(static_cast<int>(distance)) + "/" + std::to_string(k));
      ScorerFixture f(distance, 30, 8);
      const auto mapped = f.copy(kAllKinds[k], "mapped");
      auto ram_config = kAllKinds[k];
      std::visit([](auto& c) { c.always_ram = true; }, ram_config);
      const auto ram = f.copy(ram_config, "ram");
      ASSERT_NE(mapped.encoding().index(), ram.encoding().index());

      const DenseVector q = vector_of(500, 8);
      DenseVector q3 = q;
      for (auto& x : q3) x *= 3.0f;
      // What the encoding itself gives for the (preprocessed) query.
      const auto want = scores(mapped, preprocess_vector(distance, q), 30);
      auto s = f.scorer(Vector(DenseVector(q)), mapped);
      auto s_ram = f.scorer(Vector(DenseVector(q)), ram);
      for (PointOffsetType i = 0; i < 30; ++i) {
        EXPECT_EQ(s->score_point(i), want[i]);
        EXPECT_EQ(s_ram->score_point(i), want[i]);
      }
      if (distance == Distance::kCosine) {
        auto s3 = f.scorer(Vector(DenseVector(q3)), mapped);
        // The normalised multiple differs from the normalised query in the last bits only.
        for (PointOffsetType i = 0; i < 30; ++i) {
          EXPECT_NEAR(s3->score_point(i), want[i], 1e-4f * (1.0f + std::fabs(want[i])));
        }
      }
      const float internal =
          std::visit([](const auto& e) { return e.score_internal(2, 7); }, mapped.encoding());
      EXPECT_EQ(s->score_internal(2, 7), internal);
      // Deleted vectors and points are left out of the top.
      f.storage->borrow_mut()->delete_vector(ids_of(s->peek_top_all(1))[0]);
      const auto before = ids_of(s->peek_top_all(30));
      EXPECT_EQ(before.size(), 29u);
      // The full scan's top holds the best scores of the live points, best first.
      std::vector<float> live_scores, top_scores;
      for (PointOffsetType i = 0; i < 30; ++i) {
        if (!f.storage->borrow()->is_deleted_vector(i)) live_scores.push_back(s->score_point(i));
      }
      std::sort(live_scores.rbegin(), live_scores.rend());
      live_scores.resize(10);
      for (const auto& p : s->peek_top_all(10)) {
        EXPECT_FALSE(f.storage->borrow()->is_deleted_vector(p.idx));
        EXPECT_EQ(p.score, s->score_point(p.idx));
        top_scores.push_back(p.score);
      }
      EXPECT_EQ(top_scores, live_scores);
    }
  }
}

TEST(QuantizedScorer, CustomQueriesAndRefusals) {
  ScorerFixture f(Distance::kDot, 20, 8);
  for (const auto& config : kAllKinds) {
    const auto qv = f.copy(config, "q" + std::to_string(config.index()));
    const DenseVector target = vector_of(300, 8), pos = vector_of(301, 8), neg = vector_of(302, 8);
    const auto st = scores(qv, target, 20), sp = scores(qv, pos, 20), sn = scores(qv, neg, 20);
    // Discovery: the pairs' ranks plus the target's squashed score.
    auto discovery = f.scorer(DiscoveryQuery<Vector>{Vector(DenseVector(target)), {}}, qv);
    auto with_pair = f.scorer(
        DiscoveryQuery<Vector>{
            Vector(DenseVector(target)),
            {ContextPair<Vector>{Vector(DenseVector(pos)), Vector(DenseVector(neg))}}},
        qv);
    for (PointOffsetType i = 0; i < 20; ++i) {
      const float squashed = 0.5f * (st[i] / (std::fabs(st[i]) + 1.0f) + 1.0f);
      EXPECT_FLOAT_EQ(discovery->score_point(i), squashed);
      const float rank = sp[i] > sn[i] ? 1.0f : sp[i] < sn[i] ? -1.0f : 0.0f;
      EXPECT_FLOAT_EQ(with_pair->score_point(i), rank + squashed);
    }
    auto e = error_of([&] { with_pair->score_internal(0, 1); });
    EXPECT_EQ(e.description(),
              "not implemented: Custom scorer compares against multiple vectors, not just one");

    // Non-dense query vectors are refused, the first one's kind reported.
    EXPECT_TRUE(error_of([&] {
                  f.scorer(Vector(SparseVector{{1}, {1.0f}}), qv);
                }).is(OperationError::Kind::kWrongSparse));
    RecoQuery<Vector> reco{{Vector(DenseVector(pos)), Vector(SparseVector{})}, {}};
    EXPECT_TRUE(
        error_of([&] { f.scorer(std::move(reco), qv); }).is(OperationError::Kind::kWrongSparse));
  }
}

}  // namespace quantized_vectors_test
}  // namespace
}  // namespace quorva::segment
