#include "vector_engine/quantization/encoded_vectors_u8.h"

#include <algorithm>
#include <cmath>

#include "base/json/record.h"
#include "base/thread_rng/thread_rng.h"

namespace quorva::quantization {

std::string to_json(const U8Metadata& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("actual_dim").uint64(m.actual_dim);
  w.key("alpha");
  write_f32(w, m.alpha);
  w.key("offset");
  write_f32(w, m.offset);
  w.key("multiplier");
  write_f32(w, m.multiplier);
  w.key("vector_parameters");
  write_json(w, m.vector_parameters);
  w.end_object();
  return out;
}

U8Metadata read_u8_metadata(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"actual_dim", "alpha", "offset", "multiplier",
                                                 "vector_parameters"};
  U8Metadata m;
  read_record(r, kFields, "struct Metadata", [&](size_t f) {
    switch (f) {
      case 0:
        m.actual_dim = json::read_int<uint64_t>(r, "u64");
        break;
      case 1:
        m.alpha = read_f32(r);
        break;
      case 2:
        m.offset = read_f32(r);
        break;
      case 3:
        m.multiplier = read_f32(r);
        break;
      default:
        m.vector_parameters = read_vector_parameters(r);
        break;
    }
  });
  return m;
}

namespace u8_detail {

uint8_t padding_code(const U8Metadata& m) {
  return m.vector_parameters.distance_type == DistanceType::kDot
             ? u8_code(0.0f, m.alpha, m.offset)
             : u8_code(m.offset, m.alpha, m.offset);
}

void encode_values(std::span<const float> v, const U8Metadata& m, uint8_t padding, uint8_t* codes,
                   float& s1, float& s2) {
  const size_t dim = m.vector_parameters.dim;
  for (size_t k = 0; k < m.actual_dim; ++k) {
    const uint8_t c = k < dim && k < v.size() ? u8_code(v[k], m.alpha, m.offset) : padding;
    codes[k] = c;
    const float f = static_cast<float>(c);
    s1 += f;
    s2 += f * f;
  }
}

void check_loaded(const U8Metadata& m, const VectorParameters& params) {
  if (m.actual_dim != u8_actual_dim(params.dim) ||
      m.actual_dim != u8_actual_dim(m.vector_parameters.dim)) {
    throw brenix_common::IoError(brenix_common::IoErrorKind::kInvalidData,
                                 "Quantization metadata of " + std::to_string(m.actual_dim) +
                                     " codes per vector does not fit vectors of dimension " +
                                     std::to_string(params.dim));
  }
}

}  // namespace u8_detail

std::optional<std::pair<float, float>> find_quantile_interval(const VectorSource& vectors,
                                                              uint64_t dim, uint64_t count,
                                                              float quantile) {
  if (count < 127 || quantile >= 1.0f) return std::nullopt;
  const uint64_t s = std::min<uint64_t>(count, 100000);
  auto sample =
      thread_rng::random_permutation_prefix(static_cast<uint32_t>(count), static_cast<uint32_t>(s));
  std::sort(sample.begin(), sample.end());
  std::vector<float> values;
  values.reserve(s * dim);
  for (const uint32_t i : sample) {
    const auto v = vectors(i);
    for (size_t k = 0; k < dim; ++k) values.push_back(k < v.size() ? v[k] : 0.0f);
  }
  const size_t len = values.size();
  if (len < 4) return std::nullopt;
  size_t cut = static_cast<size_t>((1.0f - quantile) * static_cast<float>(s) * 0.5f);
  cut = std::min(cut, (len - 1) / 2);
  cut = std::max<size_t>(cut, 1);
  // A total order (NaN above every number) keeps the selections well defined on any data.
  const auto less = [](float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
  };
  const auto upper = values.begin() + static_cast<std::ptrdiff_t>(len - cut);
  std::nth_element(values.begin(), upper, values.end(), less);
  const auto lower = values.begin() + static_cast<std::ptrdiff_t>(cut);
  std::nth_element(values.begin(), lower, upper, less);
  const auto first = lower + 1;
  if (upper - first < 2) return std::nullopt;
  const auto [lo, hi] = std::minmax_element(first, upper, less);
  return std::make_pair(*lo, *hi);
}

}  // namespace quorva::quantization
