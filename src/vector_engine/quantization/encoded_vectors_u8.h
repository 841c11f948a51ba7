#pragma once
// Scalar quantization: every component as one byte code 0..127 on one linear scale shared by the
// set (code c stands for alpha × c + offset), with a per-vector correction in front of the codes
// so that Dot, L1 and L2 come out of one integer kernel plus one multiply-add.
//
// Stored code (actual_dim + 4 bytes, actual_dim = dim rounded up to a multiple of 16): the
// correction as a little-endian f32, the dim component codes, then padding codes (the code of 0.0
// for Dot, code 0 for L1 and L2).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vector_engine/quantization/encoded_storage.h"
#include "vector_engine/quantization/encoded_vectors.h"
#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/quantization/kernels.h"
#include "vector_engine/quantization/metadata_json.h"
#include "vector_engine/quantization/vector_parameters.h"

namespace quorva::quantization {

struct U8Metadata {
  uint64_t actual_dim = 0;
  float alpha = 0.0f;
  float offset = 0.0f;
  float multiplier = 0.0f;
  VectorParameters vector_parameters;
};

// {"actual_dim":16,"alpha":1.0,"offset":0.0,"multiplier":1.0,"vector_parameters":{...}}
std::string to_json(const U8Metadata& m);
U8Metadata read_u8_metadata(json::Reader& r);

struct EncodedQueryU8 {
  std::vector<uint8_t> codes;  // actual_dim codes
  float correction = 0.0f;
};

inline uint64_t u8_actual_dim(uint64_t dim) { return (dim + 15) / 16 * 16; }
inline size_t u8_code_size(uint64_t dim) { return u8_actual_dim(dim) + 4; }

// The code of one value on the scale: truncated toward zero, clamped to 0..127, NaN as 0.
inline uint8_t u8_code(float v, float alpha, float offset) {
  const float x = (v - offset) / alpha;
  if (!(x >= 0.0f)) return 0;
  if (x > 127.0f) return 127;
  return static_cast<uint8_t>(x);
}

// (lo, hi) of a random sample's values with the (1 - q) / 2 tails cut at each end, or none when
// the set is too small (under 127 vectors, under 4 values) or q is 1 or more.
std::optional<std::pair<float, float>> find_quantile_interval(const VectorSource& vectors,
                                                              uint64_t dim, uint64_t count,
                                                              float quantile);

namespace u8_detail {
// Fills codes (actual_dim bytes) of `v` and gives the sum and the sum of squares of the codes.
void encode_values(std::span<const float> v, const U8Metadata& m, uint8_t padding, uint8_t* codes,
                   float& s1, float& s2);
uint8_t padding_code(const U8Metadata& m);
// A metadata file whose code length differs from the one the vectors need is refused (IoError),
// since every score reads actual_dim + 4 bytes of a code.
void check_loaded(const U8Metadata& m, const VectorParameters& params);
}  // namespace u8_detail

template <typename Storage>
class EncodedVectorsU8 {
 public:
  EncodedVectorsU8(Storage storage, U8Metadata metadata)
      : storage_(std::move(storage)), metadata_(std::move(metadata)) {}

  // Encodes `count` vectors into `sink` (room for count codes of u8_code_size(dim) bytes). Fails
  // with EncodingError: Stopped when the flag is seen set before a vector; a failure when the sink
  // refuses a code or cannot be finished.
  template <typename Sink>
  static EncodedVectorsU8 encode(const VectorSource& vectors, Sink sink,
                                 const VectorParameters& params, std::optional<float> quantile,
                                 const StopFlag& stopped) {
    U8Metadata m;
    m.actual_dim = u8_actual_dim(params.dim);
    m.vector_parameters = params;
    if (params.count == 0) return EncodedVectorsU8(finish(std::move(sink)), m);
    float min = 3.4028235e38f;
    float max = -3.4028235e38f;
    for (uint64_t i = 0; i < params.count; ++i) {
      const auto v = vectors(i);
      for (size_t k = 0; k < params.dim && k < v.size(); ++k) {
        if (v[k] < min) min = v[k];
        if (max < v[k]) max = v[k];
      }
    }
    m.offset = min;
    m.alpha = (max - min) / 127.0f;
    if (quantile) {
      if (auto interval = find_quantile_interval(vectors, params.dim, params.count, *quantile)) {
        m.offset = interval->first;
        m.alpha = (interval->second - interval->first) / 127.0f;
      }
    }
    const uint8_t padding = u8_detail::padding_code(m);
    std::vector<uint8_t> code(m.actual_dim + 4);
    for (uint64_t i = 0; i < params.count; ++i) {
      if (is_stopped(stopped)) throw EncodingError::stopped();
      float s1 = 0.0f;
      float s2 = 0.0f;
      u8_detail::encode_values(vectors(i), m, padding, code.data() + 4, s1, s2);
      const float actual_dim = static_cast<float>(m.actual_dim);
      const float base = m.offset * (m.offset * actual_dim);
      float correction = 0.0f;
      switch (params.distance_type) {
        case DistanceType::kDot:
          correction = base + m.offset * (m.alpha * s1);
          break;
        case DistanceType::kL2:
          correction = base + m.alpha * (m.alpha * s2);
          break;
        case DistanceType::kL1:
          correction = 0.0f;
          break;
      }
      if (params.invert) correction = -correction;
      std::memcpy(code.data(), &correction, 4);
      append_code(sink, code);
    }
    switch (params.distance_type) {
      case DistanceType::kDot:
        m.multiplier = m.alpha * m.alpha;
        break;
      case DistanceType::kL1:
        m.multiplier = m.alpha;
        break;
      case DistanceType::kL2:
        m.multiplier = m.alpha * (m.alpha * -2.0f);
        break;
    }
    if (params.invert) m.multiplier = -m.multiplier;
    return EncodedVectorsU8(finish(std::move(sink)), m);
  }

  static EncodedVectorsU8 load(const std::filesystem::path& data_path,
                               const std::filesystem::path& meta_path,
                               const VectorParameters& params) {
    U8Metadata m = load_metadata<U8Metadata>(meta_path, read_u8_metadata);
    u8_detail::check_loaded(m, params);
    Storage storage = storage_from_file<Storage>(data_path, u8_code_size(params.dim), params.count);
    return EncodedVectorsU8(std::move(storage), std::move(m));
  }

  void save(const std::filesystem::path& data_path, const std::filesystem::path& meta_path) const {
    save_metadata(meta_path, to_json(metadata_));
    create_parent_dir(data_path);
    save_to_file(storage_, data_path);
  }

  EncodedQueryU8 encode_query(std::span<const float> query) const {
    EncodedQueryU8 q;
    q.codes.resize(metadata_.actual_dim);
    float s1 = 0.0f;
    float s2 = 0.0f;
    u8_detail::encode_values(query, metadata_, u8_detail::padding_code(metadata_), q.codes.data(),
                             s1, s2);
    switch (metadata_.vector_parameters.distance_type) {
      case DistanceType::kDot:
        q.correction = (s1 * metadata_.alpha) * metadata_.offset;
        break;
      case DistanceType::kL2:
        q.correction = metadata_.alpha * (s2 * metadata_.alpha);
        break;
      case DistanceType::kL1:
        q.correction = 0.0f;
        break;
    }
    if (metadata_.vector_parameters.invert) q.correction = -q.correction;
    return q;
  }

  float score_point(const EncodedQueryU8& query, uint32_t i) const {
    const uint8_t* code = read_code(storage_, i, code_size());
    float c;
    std::memcpy(&c, code, 4);
    const float raw = kernel(query.codes.data(), code + 4);
    return c + (raw * metadata_.multiplier + query.correction);
  }

  float score_internal(uint32_t i, uint32_t j) const {
    const uint8_t* a = read_code(storage_, i, code_size());
    const uint8_t* b = read_code(storage_, j, code_size());
    float ci;
    float cj;
    std::memcpy(&ci, a, 4);
    std::memcpy(&cj, b, 4);
    const float raw = kernel(a + 4, b + 4);
    const float k =
        metadata_.offset * (metadata_.offset * static_cast<float>(metadata_.actual_dim));
    const float sum = metadata_.vector_parameters.invert ? (ci + cj) + k : (ci + cj) - k;
    return sum + raw * metadata_.multiplier;
  }

  size_t code_size() const { return metadata_.actual_dim + 4; }
  const U8Metadata& metadata() const { return metadata_; }
  const Storage& storage() const { return storage_; }

 private:
  float kernel(const uint8_t* a, const uint8_t* b) const {
    const auto n = static_cast<uint32_t>(metadata_.actual_dim);
    return metadata_.vector_parameters.distance_type == DistanceType::kL1
               ? impl_score_l1_neon(a, b, n)
               : impl_score_dot_neon(a, b, n);
  }

  Storage storage_;
  U8Metadata metadata_;
};

}  // namespace quorva::quantization
