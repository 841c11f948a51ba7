#pragma once
// Binary quantization: one bit per component, set when the component is greater than zero. Two
// codes compare by the number of differing bits m: Dot scores dim - 2m, L1 and L2 score 2m - dim,
// negated when `invert` is set.
//
// Stored code: ceil(dim / 128) 128-bit words (16 bytes each); component k is bit k mod 8 of byte
// k / 8; bits from dim on are 0.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vector_engine/quantization/encoded_storage.h"
#include "vector_engine/quantization/encoded_vectors.h"
#include "vector_engine/quantization/encoding_error.h"
#include "vector_engine/quantization/kernels.h"
#include "vector_engine/quantization/metadata_json.h"
#include "vector_engine/quantization/vector_parameters.h"

namespace quorva::quantization {

struct BinMetadata {
  VectorParameters vector_parameters;
};

// {"vector_parameters":{...}}
std::string to_json(const BinMetadata& m);
BinMetadata read_bin_metadata(json::Reader& r);

// The query's words, laid out as a stored code.
struct EncodedBinVector {
  std::vector<uint8_t> bits;
};

inline uint64_t bin_words(uint64_t dim) { return (dim + 127) / 128; }
inline size_t bin_code_size(uint64_t dim) { return bin_words(dim) * 16; }

namespace bin_detail {
// Sets the bits of `v` into `code` (bin_code_size(dim) bytes, zeroed first).
void encode_bits(std::span<const float> v, uint64_t dim, uint8_t* code);
void check_loaded(const BinMetadata& m, const VectorParameters& params);
}  // namespace bin_detail

template <typename Storage>
class EncodedVectorsBin {
 public:
  EncodedVectorsBin(Storage storage, BinMetadata metadata)
      : storage_(std::move(storage)), metadata_(std::move(metadata)) {}

  // EncodingError: Stopped when the flag is seen set before a vector; a failure for dimension 0
  // (codes of 0 bytes) or when the sink refuses a code or cannot be finished.
  template <typename Sink>
  static EncodedVectorsBin encode(const VectorSource& vectors, Sink sink,
                                  const VectorParameters& params, const StopFlag& stopped) {
    if (params.dim == 0) throw EncodingError::failed("The vector's dimension cannot be 0");
    std::vector<uint8_t> code(bin_code_size(params.dim));
    for (uint64_t i = 0; i < params.count; ++i) {
      if (is_stopped(stopped)) throw EncodingError::stopped();
      bin_detail::encode_bits(vectors(i), params.dim, code.data());
      append_code(sink, code);
    }
    return EncodedVectorsBin(finish(std::move(sink)), BinMetadata{params});
  }

  static EncodedVectorsBin load(const std::filesystem::path& data_path,
                                const std::filesystem::path& meta_path,
                                const VectorParameters& params) {
    BinMetadata m = load_metadata<BinMetadata>(meta_path, read_bin_metadata);
    bin_detail::check_loaded(m, params);
    Storage storage =
        storage_from_file<Storage>(data_path, bin_code_size(params.dim), params.count);
    return EncodedVectorsBin(std::move(storage), std::move(m));
  }

  void save(const std::filesystem::path& data_path, const std::filesystem::path& meta_path) const {
    save_metadata(meta_path, to_json(metadata_));
    create_parent_dir(data_path);
    save_to_file(storage_, data_path);
  }

  EncodedBinVector encode_query(std::span<const float> query) const {
    EncodedBinVector q;
    q.bits.resize(code_size());
    bin_detail::encode_bits(query, metadata_.vector_parameters.dim, q.bits.data());
    return q;
  }

  float score_point(const EncodedBinVector& query, uint32_t i) const {
    return score(query.bits.data(), read_code(storage_, i, code_size()));
  }
  float score_internal(uint32_t i, uint32_t j) const {
    return score(read_code(storage_, i, code_size()), read_code(storage_, j, code_size()));
  }

  size_t code_size() const { return bin_code_size(metadata_.vector_parameters.dim); }
  const BinMetadata& metadata() const { return metadata_; }
  const Storage& storage() const { return storage_; }

 private:
  float score(const uint8_t* a, const uint8_t* b) const {
    const auto& p = metadata_.vector_parameters;
    const float m =
        static_cast<float>(impl_xor_popcnt_neon(a, b, static_cast<uint32_t>(bin_words(p.dim))));
    const float d = static_cast<float>(p.dim);
    // Equal bits minus differing bits for a similarity, the reverse for a distance; `invert`
    // swaps the two.
    const bool similarity = (p.distance_type == DistanceType::kDot) != p.invert;
    return similarity ? (d - m) - m : m - (d - m);
  }

  Storage storage_;
  BinMetadata metadata_;
};

}  // namespace quorva::quantization
