#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "base/thread_rng/thread_rng.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/encoded_vectors_pq.h"
#include "vector_engine/quantization/kmeans.h"
#include "vector_engine/quantization/tests/test_util.h"

namespace quorva::quantization {
namespace {
namespace pq_test {

using testing::TempDir;
using testing::Vectors;

StopFlag g_running{false};

template <typename Storage = ChunkedCodes>
EncodedVectorsPQ<Storage> encode(const Vectors& v, DistanceType type, bool invert, size_t chunk,
                                 size_t threads, const std::filesystem::path& mapped = {}) {
  const VectorParameters p{v.dim, v.rows.size(), type, invert};
  const size_t code_size = (v.dim + chunk - 1) / chunk;
  if constexpr (std::is_same_v<Storage, ChunkedCodes>) {
    return EncodedVectorsPQ<ChunkedCodes>::encode(
        v.source(), chunked_codes_with_capacity(code_size, p.count), p, chunk, threads, g_running);
  } else {
    return EncodedVectorsPQ<QuantizedMmapStorage>::encode(
        v.source(), QuantizedMmapStorageBuilder(mapped, p.count, code_size), p, chunk, threads,
        g_running);
  }
}

TEST(ProductQuantization, VectorDivision) {
  const auto d = vector_division(10, 4);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2], (ChunkRange{8, 10}));
  EXPECT_EQ(vector_division(5, 1).size(), 5u);
}

// Table entries are summed in four lanes, then the last chunks in order: with these entries
// (float spacing 8 at 1e8) the lane order gives 1 where a plain running sum would give 2.
TEST(ProductQuantization, TableSumOrder) {
  const float entries[5] = {1e8f, 1.0f, -1e8f, 1.0f, 1.0f};
  EncodedQueryPQ query;
  query.table.assign(5 * kCentroidsCount, 0.0f);
  std::vector<uint8_t> code(5);
  for (size_t c = 0; c < 5; ++c) {
    code[c] = static_cast<uint8_t>(c * 40);
    query.table[c * kCentroidsCount + code[c]] = entries[c];
  }
  EXPECT_EQ(pq_detail::sum_table(query, code.data(), 5), 1.0f);
  // Fewer than four chunks: a running sum from +0.0.
  EXPECT_EQ(pq_detail::sum_table(query, code.data(), 3), 0.0f);
  EXPECT_FALSE(std::signbit(pq_detail::sum_table(query, code.data(), 0)));
}

// Up to 256 vectors are their own codebook: each vector codes to its own index in every chunk,
// unless an earlier vector has the same values there; the scores are then exact.
TEST(ProductQuantization, IdentityCodesInBothForms) {
  TempDir dir;
  for (const size_t count : {1u, 100u, 256u}) {
    Vectors v = testing::clustered(count, 10, 7, count);
    if (count > 1)
      v.rows[count - 1] = {
          v.rows[0][0], v.rows[0][1], v.rows[0][2], v.rows[0][3], 1, 2, 3, 4, 5, 6};
    const auto mem = encode(v, DistanceType::kDot, false, 4, 3);
    const auto mapped =
        encode<QuantizedMmapStorage>(v, DistanceType::kDot, false, 4, 5, dir.path() / "m");
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* a = read_code(mem.storage(), i, 3);
      const uint8_t* b = read_code(mapped.storage(), i, 3);
      EXPECT_EQ(0, std::memcmp(a, b, 3));
      const bool repeats_first = count > 1 && i == count - 1;
      EXPECT_EQ(a[0], repeats_first ? 0 : i);
      EXPECT_EQ(a[1], i);
    }
    const auto& centroids = mem.metadata().centroids;
    EXPECT_EQ(centroids.size(), 256u);
    EXPECT_EQ(centroids[0], v.rows[0]);
    if (count < 256) {
      EXPECT_EQ(centroids[count], std::vector<float>(10, 0.0f));
    }
    const auto q = mem.encode_query(v.rows[0]);
    for (uint32_t i = 0; i + 1 < count; ++i) {
      EXPECT_NEAR(mem.score_point(q, i), distance(DistanceType::kDot, v.rows[0], v.rows[i]), 1e-4);
    }
  }
}

TEST(ProductQuantization, ScoresAreTableSumsInvertedWhenAsked) {
  const Vectors v = testing::clustered(600, 12, 6, 4);
  thread_rng::set_seed_for_testing(17);
  const auto plain = encode(v, DistanceType::kL2, false, 2, 4);
  thread_rng::set_seed_for_testing(17);
  const auto inverted = encode(v, DistanceType::kL2, true, 2, 4);
  thread_rng::set_seed_for_testing(std::nullopt);
  EXPECT_EQ(plain.metadata().centroids, inverted.metadata().centroids);
  const auto& m = plain.metadata();
  // The decoded vector of a code: its centroids' parts, chunk by chunk.
  auto decode = [&](const uint8_t* code) {
    std::vector<float> out(12);
    for (size_t c = 0; c < 6; ++c) {
      for (size_t k = m.vector_division[c].start; k < m.vector_division[c].end; ++k) {
        out[k] = m.centroids[code[c]][k];
      }
    }
    return out;
  };
  const auto qp = plain.encode_query(v.rows[5]);
  const auto qi = inverted.encode_query(v.rows[5]);
  double error = 0;
  double total = 0;
  for (uint32_t i = 0; i < 600; ++i) {
    const auto decoded = decode(read_code(plain.storage(), i, 6));
    EXPECT_NEAR(plain.score_point(qp, i), distance(DistanceType::kL2, v.rows[5], decoded), 1e-4);
    EXPECT_FLOAT_EQ(inverted.score_point(qi, i), -plain.score_point(qp, i));
    const float exact = distance(DistanceType::kL2, v.rows[5], v.rows[i]);
    error += std::fabs(plain.score_point(qp, i) - exact);
    total += exact;
    // Codes are the nearest entries of the trained codebooks.
    std::vector<uint8_t> code;
    encode_vector(v.rows[i], m.vector_division, m.centroids, code);
    EXPECT_EQ(0, std::memcmp(code.data(), read_code(plain.storage(), i, 6), 6));
  }
  // Six tight clusters and 256 entries per chunk: the codes keep the distances close.
  EXPECT_LT(error, 0.02 * total);
  const auto d3 = decode(read_code(plain.storage(), 3, 6));
  const auto d9 = decode(read_code(plain.storage(), 9, 6));
  EXPECT_NEAR(plain.score_internal(3, 9), distance(DistanceType::kL2, d3, d9), 1e-4);
  EXPECT_FLOAT_EQ(inverted.score_internal(3, 9), -plain.score_internal(3, 9));
}

// However many encoding threads, codes land in vector order, also with more threads than vectors.
TEST(ProductQuantization, ThreadsKeepTheVectorOrder) {
  const Vectors many = testing::clustered(2000, 8, 10, 8);
  const auto e = encode(many, DistanceType::kDot, false, 4, 8);
  const auto& m = e.metadata();
  for (uint32_t i = 0; i < 2000; ++i) {
    std::vector<uint8_t> code;
    encode_vector(many.rows[i], m.vector_division, m.centroids, code);
    ASSERT_EQ(0, std::memcmp(code.data(), read_code(e.storage(), i, 2), 2)) << i;
  }
  const Vectors few = testing::clustered(3, 8, 3, 1);
  const auto f = encode(few, DistanceType::kDot, false, 4, 16);
  EXPECT_EQ(f.storage().len(), 3u);
  EXPECT_EQ(read_code(f.storage(), 2, 2)[1], 2);
  const Vectors none{8, {}};
  EXPECT_EQ(encode(none, DistanceType::kDot, false, 4, 2).storage().len(), 0u);
}

TEST(ProductQuantization, StopAndRefusals) {
  const Vectors v = testing::clustered(400, 8, 4, 2);
  const VectorParameters p{8, 400, DistanceType::kDot, false};
  StopFlag stop{true};
  try {
    EncodedVectorsPQ<ChunkedCodes>::encode(v.source(), chunked_codes_with_capacity(2, 400), p, 4, 2,
                                           stop);
    ADD_FAILURE();
  } catch (const EncodingError& e) {
    EXPECT_TRUE(e.is_stopped());
  }
  // Stopped from another thread in the middle of the run: every job ends.
  StopFlag later{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    later = true;
  });
  const Vectors big = testing::clustered(20000, 32, 10, 3);
  EXPECT_THROW(
      EncodedVectorsPQ<ChunkedCodes>::encode(big.source(), chunked_codes_with_capacity(32, 20000),
                                             {32, 20000, DistanceType::kDot, false}, 1, 4, later),
      EncodingError);
  stopper.join();

  EXPECT_THROW(EncodedVectorsPQ<ChunkedCodes>::encode(
                   v.source(), chunked_codes_with_capacity(2, 400), p, 0, 2, g_running),
               EncodingError);
  const Vectors no_dim{0, {{}, {}}};
  EXPECT_THROW(
      EncodedVectorsPQ<ChunkedCodes>::encode(no_dim.source(), chunked_codes_with_capacity(1, 2),
                                             {0, 2, DistanceType::kDot, false}, 4, 2, g_running),
      EncodingError);
  // A sink without room for every code fails the creation.
  TempDir dir;
  EXPECT_THROW(EncodedVectorsPQ<QuantizedMmapStorage>::encode(
                   v.source(), QuantizedMmapStorageBuilder(dir.path() / "small", 399, 2), p, 4, 2,
                   g_running),
               EncodingError);
}

TEST(ProductQuantization, SaveLoad) {
  TempDir dir;
  const Vectors v = testing::clustered(300, 10, 5, 6);
  const auto e = encode(v, DistanceType::kL1, true, 4, 2);
  const auto data = dir.path() / "pq" / "quantized.data";
  const auto meta = dir.path() / "pq" / "quantized.meta.json";
  e.save(data, meta);
  const VectorParameters p{10, 300, DistanceType::kL1, true};
  const auto mapped = EncodedVectorsPQ<QuantizedMmapStorage>::load(data, meta, p);
  const auto mem = EncodedVectorsPQ<ChunkedCodes>::load(data, meta, p);
  EXPECT_EQ(mem.metadata().centroids, e.metadata().centroids);
  const auto q = e.encode_query(v.rows[1]);
  for (uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(mapped.score_point(q, i), e.score_point(q, i));
    EXPECT_EQ(mem.score_internal(i, 0), e.score_internal(i, 0));
  }
  std::string text;
  {
    std::ifstream f(meta);
    text.assign(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(text.substr(0, 14), R"({"centroids":[)");
  EXPECT_NE(
      text.find(
          R"("vector_division":[{"start":0,"end":4},{"start":4,"end":8},{"start":8,"end":10}])"),
      std::string::npos);

  // Short codes file; a division that leaves the dimension; a centroid that is not finite.
  std::filesystem::resize_file(data, 300 * 3 - 1);
  EXPECT_THROW(EncodedVectorsPQ<ChunkedCodes>::load(data, meta, p), brenix_common::IoError);
  EXPECT_THROW(EncodedVectorsPQ<QuantizedMmapStorage>::load(data, meta, p), brenix_common::IoError);
  std::filesystem::resize_file(data, 300 * 3);
  auto broken = e.metadata();
  broken.vector_division[2].end = 11;
  std::ofstream(meta) << to_json(broken);
  EXPECT_THROW(EncodedVectorsPQ<ChunkedCodes>::load(data, meta, p), brenix_common::IoError);
  broken = e.metadata();
  broken.centroids[7][3] = INFINITY;
  const std::string with_null = to_json(broken);
  EXPECT_NE(with_null.find("null"), std::string::npos);
  std::ofstream(meta) << with_null;
  EXPECT_THROW(EncodedVectorsPQ<ChunkedCodes>::load(data, meta, p), brenix_common::IoError);
}

TEST(Kmeans, ConvergesOnSeparatedClustersAndRefuses) {
  // Four tight clusters whose first points are one of each: the start is already one per cluster.
  std::vector<float> data;
  const float centres[4][2] = {{0, 0}, {10, 0}, {0, 10}, {10, 10}};
  for (int i = 0; i < 400; ++i) {
    data.push_back(centres[i % 4][0] + 0.01f * static_cast<float>(i % 7));
    data.push_back(centres[i % 4][1] - 0.01f * static_cast<float>(i % 5));
  }
  for (const size_t threads : {1u, 3u}) {
    const auto c = kmeans(data, 4, 2, 100, threads, g_running, 1e-5f);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(c[k * 2], centres[k][0] + 0.03, 0.01);
      EXPECT_NEAR(c[k * 2 + 1], centres[k][1] - 0.02, 0.01);
    }
  }
  // As many distinct points as centroids: nothing moves.
  const std::vector<float> four = {1, 2, 3, 4};
  EXPECT_EQ(kmeans(four, 4, 1, 100, 2, g_running, 1e-5f), four);
  // Duplicates re-seed empty clusters from the generator: a fixed seed repeats the run.
  const std::vector<float> dup(64, 1.0f);
  thread_rng::set_seed_for_testing(5);
  const auto a = kmeans(dup, 8, 2, 10, 2, g_running, 1e-5f);
  thread_rng::set_seed_for_testing(5);
  EXPECT_EQ(kmeans(dup, 8, 2, 10, 2, g_running, 1e-5f), a);
  thread_rng::set_seed_for_testing(std::nullopt);
  // A NaN point goes to centroid 0, which becomes NaN; the others still move.
  std::vector<float> with_nan = {NAN, 0, 5, 1, 2, 6};
  const auto n = kmeans(with_nan, 2, 1, 5, 1, g_running, 1e-5f);
  EXPECT_TRUE(std::isnan(n[0]));

  StopFlag stop{true};
  EXPECT_THROW(kmeans(data, 4, 2, 100, 1, stop, 1e-5f), EncodingError);
  try {
    kmeans(data, 4, 2, 100, 0, g_running, 1e-5f);
    ADD_FAILURE();
  } catch (const EncodingError& e) {
    EXPECT_EQ(e.message().rfind("Failed PQ encoding while thread pool init: ", 0), 0u)
        << e.message();
  }
  EXPECT_THROW(kmeans(four, 8, 1, 10, 1, g_running, 1e-5f), EncodingError);
}

}  // namespace pq_test
}  // namespace
}  // namespace quorva::quantization
