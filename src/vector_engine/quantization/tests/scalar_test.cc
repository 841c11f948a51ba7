#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/thread_rng/thread_rng.h"
#include "vector_engine/common/io_error.h"
#include "vector_engine/quantization/encoded_vectors_u8.h"
#include "vector_engine/quantization/tests/test_util.h"

namespace quorva::quantization {
namespace {
namespace scalar_test {

using testing::TempDir;
using testing::Vectors;

StopFlag g_running{false};

EncodedVectorsU8<ChunkedCodes> encode_in_memory(const Vectors& v, VectorParameters p,
                                                std::optional<float> quantile = std::nullopt) {
  p.dim = v.dim;
  p.count = v.rows.size();
  return EncodedVectorsU8<ChunkedCodes>::encode(
      v.source(), chunked_codes_with_capacity(u8_code_size(p.dim), p.count), p, quantile,
      g_running);
}

TEST(ScalarQuantization, WorkedExample) {
  const Vectors v{2, {{0, 127}, {127, 63.5}}};
  const auto e = encode_in_memory(v, {0, 0, DistanceType::kDot, false});
  EXPECT_EQ(to_json(e.metadata()),
            R"({"actual_dim":16,"alpha":1.0,"offset":0.0,"multiplier":1.0,)"
            R"("vector_parameters":{"dim":2,"count":2,"distance_type":"Dot","invert":false}})");
  EXPECT_EQ(e.code_size(), 20u);
  const uint8_t* second = read_code(e.storage(), 1, 20);
  EXPECT_EQ(second[4], 127);
  EXPECT_EQ(second[5], 63);
  EXPECT_EQ(second[6], 0);
  const auto q = e.encode_query(std::vector<float>{127, 127});
  EXPECT_EQ(e.score_point(q, 0), 16129.0f);
  EXPECT_EQ(e.score_point(q, 1), 24130.0f);
  EXPECT_EQ(u8_code_size(1), 20u);
  EXPECT_EQ(u8_code_size(16), 20u);
  EXPECT_EQ(u8_actual_dim(17), 32u);
}

TEST(ScalarQuantization, CodesOfOddValues) {
  EXPECT_EQ(u8_code(-5.0f, 1.0f, 0.0f), 0);
  EXPECT_EQ(u8_code(500.0f, 1.0f, 0.0f), 127);
  EXPECT_EQ(u8_code(NAN, 1.0f, 0.0f), 0);
  EXPECT_EQ(u8_code(2.0f, 0.0f, 2.0f), 0);  // 0 / 0

  // All components equal: alpha 0, every component code 0; Dot pads with the code of 0.0.
  for (const float w : {3.0f, -3.0f}) {
    const Vectors v{3, {{w, w, w}, {w, w, w}}};
    const auto e = encode_in_memory(v, {0, 0, DistanceType::kDot, false});
    EXPECT_EQ(e.metadata().alpha, 0.0f);
    EXPECT_EQ(e.metadata().offset, w);
    const uint8_t* code = read_code(e.storage(), 0, e.code_size());
    EXPECT_EQ(code[4], 0);
    EXPECT_EQ(code[4 + 15], w > 0 ? 0 : 127);
  }

  const Vectors empty{4, {}};
  const auto e = encode_in_memory(empty, {0, 0, DistanceType::kL2, true});
  EXPECT_EQ(to_json(e.metadata()),
            R"({"actual_dim":16,"alpha":0.0,"offset":0.0,"multiplier":0.0,)"
            R"("vector_parameters":{"dim":4,"count":0,"distance_type":"L2","invert":true}})");
  EXPECT_EQ(e.storage().len(), 0u);
}

// Scores against what the codes stand for, and the scores' distance from the exact float ones.
TEST(ScalarQuantization, ScoresMatchTheDecodedVectorsAndStayNearTheExactOnes) {
  const Vectors v = testing::clustered(300, 40, 5, 11);
  // Queries inside the set's range, so that no component is clamped.
  const std::vector<std::vector<float>> queries(v.rows.begin() + 100, v.rows.begin() + 110);
  for (const auto type : {DistanceType::kDot, DistanceType::kL1, DistanceType::kL2}) {
    for (const bool invert : {false, true}) {
      const auto e = encode_in_memory(v, {0, 0, type, invert});
      const auto& m = e.metadata();
      const float sign = invert ? -1.0f : 1.0f;
      auto decode = [&](const uint8_t* codes) {
        std::vector<double> out(m.actual_dim);
        for (size_t k = 0; k < m.actual_dim; ++k) out[k] = double{m.alpha} * codes[k] + m.offset;
        return out;
      };
      for (const auto& query : queries) {
        const auto q = e.encode_query(query);
        const auto dq = decode(q.codes.data());
        for (uint32_t i = 0; i < 300; i += 7) {
          const auto dv = decode(read_code(e.storage(), i, e.code_size()) + 4);
          double decoded = 0;
          double exact = 0;
          double bound = 0;
          for (size_t k = 0; k < m.actual_dim; ++k) {
            const double x = k < 40 ? query[k] : 0.0;
            const double y = k < 40 ? v.rows[i][k] : 0.0;
            switch (type) {
              case DistanceType::kDot:
                decoded += dq[k] * dv[k];
                exact += x * y;
                // Padding stands for a value in (-alpha, 0].
                bound +=
                    k < 40 ? (std::fabs(x) + std::fabs(y) + m.alpha) * m.alpha : m.alpha * m.alpha;
                break;
              case DistanceType::kL1:
                decoded += std::fabs(dq[k] - dv[k]);
                if (k < 40) exact += std::fabs(x - y), bound += m.alpha;
                break;
              case DistanceType::kL2:
                decoded += (dq[k] - dv[k]) * (dq[k] - dv[k]);
                if (k < 40)
                  exact += (x - y) * (x - y),
                      bound += 2 * std::fabs(x - y) * m.alpha + m.alpha * m.alpha;
                break;
            }
          }
          // L2's score carries offset² × actual_dim on top of the squared distance of the codes.
          if (type == DistanceType::kL2) {
            decoded += double{m.offset} * m.offset * m.actual_dim;
            exact += double{m.offset} * m.offset * m.actual_dim;
          }
          const float score = e.score_point(q, i);
          EXPECT_NEAR(score, sign * decoded, 1e-3 * (1 + std::fabs(decoded)));
          EXPECT_LE(std::fabs(sign * score - exact), bound + 1e-3 * (1 + std::fabs(exact)));
        }
        const float internal = e.score_internal(3, 17);
        const auto d3 = decode(read_code(e.storage(), 3, e.code_size()) + 4);
        const auto d17 = decode(read_code(e.storage(), 17, e.code_size()) + 4);
        double expected = 0;
        for (size_t k = 0; k < m.actual_dim; ++k) {
          if (type == DistanceType::kDot) expected += d3[k] * d17[k];
          if (type == DistanceType::kL1) expected += std::fabs(d3[k] - d17[k]);
          if (type == DistanceType::kL2) expected += (d3[k] - d17[k]) * (d3[k] - d17[k]);
        }
        const double k_term = double{m.offset} * m.offset * m.actual_dim;
        if (type == DistanceType::kL1) expected -= k_term;
        if (type == DistanceType::kL2) expected += k_term;
        EXPECT_NEAR(internal, sign * expected, 1e-3 * (1 + std::fabs(expected)));
      }
    }
  }
}

TEST(ScalarQuantization, InvertNegatesExactly) {
  const Vectors v = testing::clustered(50, 20, 3, 5);
  for (const auto type : {DistanceType::kDot, DistanceType::kL1, DistanceType::kL2}) {
    const auto plain = encode_in_memory(v, {0, 0, type, false});
    const auto inverted = encode_in_memory(v, {0, 0, type, true});
    const auto qp = plain.encode_query(v.rows[1]);
    const auto qi = inverted.encode_query(v.rows[1]);
    for (uint32_t i = 0; i < 50; ++i) {
      EXPECT_EQ(plain.score_point(qp, i), -inverted.score_point(qi, i));
      EXPECT_EQ(plain.score_internal(i, 7), -inverted.score_internal(i, 7));
    }
  }
}

TEST(ScalarQuantization, QuantileCuts) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-10, 10);
  Vectors v{4, {}};
  for (int i = 0; i < 1000; ++i) v.rows.push_back({value(rng), value(rng), value(rng), value(rng)});
  std::vector<float> sorted;
  for (const auto& r : v.rows) sorted.insert(sorted.end(), r.begin(), r.end());
  std::sort(sorted.begin(), sorted.end());
  // Every vector is sampled (1000 <= 100000): the interval does not depend on the draw.
  const struct {
    float q;
    size_t cut;
  } cases[] = {{0.95f, 25}, {0.99f, 4}, {0.0f, 500}};
  for (const auto& c : cases) {
    const auto interval = find_quantile_interval(v.source(), 4, 1000, c.q);
    ASSERT_TRUE(interval) << c.q;
    EXPECT_EQ(interval->first, sorted[c.cut + 1]) << c.q;
    EXPECT_EQ(interval->second, sorted[4000 - c.cut - 1]) << c.q;
  }
  EXPECT_FALSE(find_quantile_interval(v.source(), 4, 1000, 1.0f));
  EXPECT_FALSE(find_quantile_interval(v.source(), 4, 126, 0.9f));

  const auto e = encode_in_memory(v, {0, 0, DistanceType::kDot, false}, 0.95f);
  EXPECT_EQ(e.metadata().offset, sorted[26]);
  EXPECT_EQ(e.metadata().alpha, (sorted[3974] - sorted[26]) / 127.0f);
  // NaN components neither crash the selection nor widen the range.
  v.rows[5][2] = NAN;
  EXPECT_TRUE(find_quantile_interval(v.source(), 4, 1000, 0.95f));
}

TEST(ScalarQuantization, SaveLoadBothFormsAndRefusals) {
  TempDir dir;
  const Vectors v = testing::clustered(40, 24, 2, 9);
  const VectorParameters p{24, 40, DistanceType::kL2, true};
  const auto mem = encode_in_memory(v, p);
  mem.save(dir.path() / "mem" / "quantized.data", dir.path() / "mem" / "quantized.meta.json");
  const auto mapped = EncodedVectorsU8<QuantizedMmapStorage>::encode(
      v.source(),
      QuantizedMmapStorageBuilder(dir.path() / "map" / "quantized.data", 40, u8_code_size(24)), p,
      std::nullopt, g_running);
  mapped.save(dir.path() / "map" / "quantized.data", dir.path() / "map" / "quantized.meta.json");
  for (const char* form : {"mem", "map"}) {
    const auto data = dir.path() / form / "quantized.data";
    const auto meta = dir.path() / form / "quantized.meta.json";
    const auto a = EncodedVectorsU8<ChunkedCodes>::load(data, meta, p);
    const auto b = EncodedVectorsU8<QuantizedMmapStorage>::load(data, meta, p);
    const auto q = mem.encode_query(v.rows[0]);
    for (uint32_t i = 0; i < 40; ++i) {
      EXPECT_EQ(a.score_point(q, i), mem.score_point(q, i));
      EXPECT_EQ(b.score_point(q, i), mem.score_point(q, i));
    }
  }
  const auto data = dir.path() / "mem" / "quantized.data";
  const auto meta = dir.path() / "mem" / "quantized.meta.json";
  auto write = [&](const std::string& text) { std::ofstream(meta) << text; };
  using Load = EncodedVectorsU8<ChunkedCodes>;
  const std::string params =
      R"("vector_parameters":{"dim":24,"count":40,"distance_type":"L2","invert":true})";
  write(R"({"actual_dim":32,"alpha":null,"offset":0.0,"multiplier":1.0,)" + params + "}");
  EXPECT_THROW(Load::load(data, meta, p), brenix_common::IoError);
  write(R"({"actual_dim":32,"offset":0.0,"multiplier":1.0,)" + params + "}");
  EXPECT_THROW(Load::load(data, meta, p), brenix_common::IoError);
  // A code length that is not the vectors' would read past every code.
  write(R"({"actual_dim":64,"alpha":1.0,"offset":0.0,"multiplier":1.0,)" + params + "}");
  EXPECT_THROW(Load::load(data, meta, p), brenix_common::IoError);
  write(R"([32,1.0,0.0,1.0,{"dim":24,"count":40,"distance_type":"L2","invert":true}]  )");
  EXPECT_NO_THROW(Load::load(data, meta, p));
  write(R"([32,1.0,0.0,1.0,{"dim":24,"count":40,"distance_type":"L2","invert":true}] x)");
  EXPECT_THROW(Load::load(data, meta, p), brenix_common::IoError);
  VectorParameters more = p;
  more.count = 41;
  write(to_json(mem.metadata()));
  EXPECT_THROW(Load::load(data, meta, more), brenix_common::IoError);
}

TEST(ScalarQuantization, StopFlag) {
  const Vectors v = testing::clustered(10, 8, 2, 1);
  StopFlag stop{true};
  try {
    EncodedVectorsU8<ChunkedCodes>::encode(v.source(), chunked_codes_with_capacity(20, 10),
                                           {8, 10, DistanceType::kDot, false}, std::nullopt, stop);
    ADD_FAILURE() << "not stopped";
  } catch (const EncodingError& e) {
    EXPECT_TRUE(e.is_stopped());
  }
}

}  // namespace scalar_test
}  // namespace
}  // namespace quorva::quantization
