#include <gtest/gtest.h>

#include <cmath>

#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/encoded_vectors_binary.h"
#include "vector_engine/quantization/tests/test_util.h"

namespace quorva::quantization {
namespace {
namespace binary_test {

using testing::TempDir;
using testing::Vectors;

StopFlag g_running{false};

EncodedVectorsBin<ChunkedCodes> encode(const Vectors& v, DistanceType type, bool invert) {
  const VectorParameters p{v.dim, v.rows.size(), type, invert};
  return EncodedVectorsBin<ChunkedCodes>::encode(
      v.source(), chunked_codes_with_capacity(bin_code_size(p.dim), p.count), p, g_running);
}

TEST(BinaryQuantization, Bits) {
  const Vectors v{5, {{0.0f, -0.0f, -1.0f, NAN, 1e-30f}}};
  const auto e = encode(v, DistanceType::kDot, false);
  EXPECT_EQ(read_code(e.storage(), 0, 16)[0], 0x10);
  // Zero and negative components set no bit: one differing bit of three.
  const auto three = encode(Vectors{3, {{2, 3, -4}}}, DistanceType::kDot, false);
  EXPECT_EQ(three.score_point(three.encode_query(std::vector<float>{0.5f, -1, 0}), 0), 1.0f);
  EXPECT_EQ(bin_code_size(1), 16u);
  EXPECT_EQ(bin_code_size(128), 16u);
  EXPECT_EQ(bin_code_size(129), 32u);
  EXPECT_EQ(to_json(e.metadata()),
            R"({"vector_parameters":{"dim":5,"count":1,"distance_type":"Dot","invert":false}})");
}

TEST(BinaryQuantization, Scores) {
  const Vectors v{4, {{1, 1, 1, 1}, {1, -1, 1, -1}, {-1, 1, -1, 1}}};
  const std::vector<float> query = {1, -1, 1, -1};
  const struct {
    DistanceType type;
    bool invert;
    float scores[3];
  } cases[] = {
      {DistanceType::kDot, false, {0, 4, -4}}, {DistanceType::kL2, true, {0, 4, -4}},
      {DistanceType::kL2, false, {0, -4, 4}},  {DistanceType::kL1, true, {0, 4, -4}},
      {DistanceType::kDot, true, {0, -4, 4}},
  };
  for (const auto& c : cases) {
    const auto e = encode(v, c.type, c.invert);
    const auto q = e.encode_query(query);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(e.score_point(q, i), c.scores[i]);
      EXPECT_EQ(e.score_internal(1, i), c.scores[i]);
    }
  }
}

// Codes of several words (an odd count too) score dim − 2 × (differing signs), as brute force.
TEST(BinaryQuantization, WideCodesAgainstBruteForce) {
  for (const size_t dim : {129u, 300u}) {
    const Vectors v = testing::clustered(30, dim, 3, dim);
    const auto e = encode(v, DistanceType::kDot, false);
    EXPECT_EQ(e.code_size(), bin_code_size(dim));
    const auto q = e.encode_query(v.rows[0]);
    for (uint32_t i = 0; i < 30; ++i) {
      int differing = 0;
      for (size_t k = 0; k < dim; ++k) differing += (v.rows[0][k] > 0) != (v.rows[i][k] > 0);
      EXPECT_EQ(e.score_point(q, i), static_cast<float>(dim) - 2.0f * differing);
    }
  }
}

TEST(BinaryQuantization, SaveLoadAndRefusals) {
  TempDir dir;
  const Vectors v = testing::clustered(20, 130, 2, 3);
  const auto e = encode(v, DistanceType::kDot, false);
  const auto data = dir.path() / "quantized.data";
  const auto meta = dir.path() / "quantized.meta.json";
  e.save(data, meta);
  const VectorParameters p = e.metadata().vector_parameters;
  const auto mapped = EncodedVectorsBin<QuantizedMmapStorage>::load(data, meta, p);
  const auto q = e.encode_query(v.rows[3]);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(mapped.score_point(q, i), e.score_point(q, i));

  VectorParameters wider = p;
  wider.dim = 300;
  EXPECT_THROW(EncodedVectorsBin<ChunkedCodes>::load(data, meta, wider), brenix_common::IoError);
  std::filesystem::resize_file(data, 20 * 32 - 1);
  EXPECT_THROW(EncodedVectorsBin<ChunkedCodes>::load(data, meta, p), brenix_common::IoError);
  EXPECT_THROW(EncodedVectorsBin<QuantizedMmapStorage>::load(data, meta, p),
               brenix_common::IoError);

  const Vectors empty_dim{0, {{}, {}}};
  EXPECT_THROW(EncodedVectorsBin<QuantizedMmapStorage>::encode(
                   empty_dim.source(), QuantizedMmapStorageBuilder(dir.path() / "d0", 2, 16),
                   {0, 2, DistanceType::kDot, false}, g_running),
               EncodingError);
  StopFlag stop{true};
  EXPECT_THROW(EncodedVectorsBin<ChunkedCodes>::encode(
                   v.source(), chunked_codes_with_capacity(32, 20), p, stop),
               EncodingError);
}

}  // namespace binary_test
}  // namespace
}  // namespace quorva::quantization
