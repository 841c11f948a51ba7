#include "vector_engine/quantization/encoded_vectors_binary.h"

#include "base/json/record.h"

namespace quorva::quantization {

std::string to_json(const BinMetadata& m) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("vector_parameters");
  write_json(w, m.vector_parameters);
  w.end_object();
  return out;
}

BinMetadata read_bin_metadata(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"vector_parameters"};
  BinMetadata m;
  read_record(r, kFields, "struct Metadata",
              [&](size_t) { m.vector_parameters = read_vector_parameters(r); });
  return m;
}

namespace bin_detail {

void encode_bits(std::span<const float> v, uint64_t dim, uint8_t* code) {
  std::memset(code, 0, bin_code_size(dim));
  for (size_t k = 0; k < dim && k < v.size(); ++k) {
    if (v[k] > 0.0f) code[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
}

void check_loaded(const BinMetadata& m, const VectorParameters& params) {
  if (bin_code_size(m.vector_parameters.dim) != bin_code_size(params.dim)) {
    throw brenix_common::IoError(
        brenix_common::IoErrorKind::kInvalidData,
        "Quantization metadata of dimension " + std::to_string(m.vector_parameters.dim) +
            " does not fit vectors of dimension " + std::to_string(params.dim));
  }
}

}  // namespace bin_detail

}  // namespace quorva::quantization
