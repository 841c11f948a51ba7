#pragma once
// The quantized copy of one dense vector storage: scalar, product or binary codes of every stored
// vector, in memory or in a mapped file, kept in three files of the storage's own directory:
// "quantized.config.json" (what was asked for and the parameters used), "quantized.meta.json"
// (the encoding's metadata) and "quantized.data" (the codes). The config file is written last, so
// a copy whose creation was interrupted is never loaded. A copy is built once and never changed.
#include <array>
#include <atomic>
#include <filesystem>
#include <variant>

#include "base/json/json.h"
#include "vector_engine/quantization/encoded_storage.h"
#include "vector_engine/quantization/encoded_vectors_binary.h"
#include "vector_engine/quantization/encoded_vectors_pq.h"
#include "vector_engine/quantization/encoded_vectors_u8.h"
#include "vector_engine/quantization/vector_parameters.h"
#include "vector_engine/segment/types/config.h"
#include "vector_engine/segment/types/distance.h"
#include "vector_engine/segment/vector_storage/vector_storage.h"

namespace quorva::segment {

struct QuantizedVectorsConfig {
  QuantizationConfig quantization_config;
  quantization::VectorParameters vector_parameters;
  friend bool operator==(const QuantizedVectorsConfig&, const QuantizedVectorsConfig&) = default;
};

// {"quantization_config":{...},"vector_parameters":{...}}; read from that object (unknown keys
// skipped, both keys needed) or a two-element array in field order.
void write_json(json::Writer& w, const QuantizedVectorsConfig& c);
QuantizedVectorsConfig read_quantized_vectors_config(json::Reader& r);

// The encodings with their code stores, in this order.
using QuantizedEncoding =
    std::variant<quantization::EncodedVectorsU8<quantization::ChunkedCodes>,
                 quantization::EncodedVectorsU8<quantization::QuantizedMmapStorage>,
                 quantization::EncodedVectorsPQ<quantization::ChunkedCodes>,
                 quantization::EncodedVectorsPQ<quantization::QuantizedMmapStorage>,
                 quantization::EncodedVectorsBin<quantization::ChunkedCodes>,
                 quantization::EncodedVectorsBin<quantization::QuantizedMmapStorage>>;

class QuantizedVectors {
 public:
  static constexpr const char* kConfigFile = "quantized.config.json";
  static constexpr const char* kDataFile = "quantized.data";
  static constexpr const char* kMetaFile = "quantized.meta.json";

  // Encodes every vector of a dense storage (deleted ones included) into `dir`. `threads` is used
  // by product quantization only. Throws OperationError: WrongSparse for a sparse storage (nothing
  // touched), OutOfMemory when in-memory codes cannot be reserved, Cancelled when `stop` is seen
  // set, the I/O or encoding error otherwise. A config file of an earlier copy in `dir` is removed
  // before anything else is written, so a failed re-create never leaves it over new codes.
  static QuantizedVectors create(const VectorStorageEnum& storage, const QuantizationConfig& config,
                                 const std::filesystem::path& dir, size_t threads,
                                 const std::atomic<bool>& stop);
  // Reads a copy back; its count and code size come from the config file, not from the storage.
  static QuantizedVectors load(const VectorStorageEnum& storage, const std::filesystem::path& dir);
  // Whether "quantized.config.json" exists in `dir` (a failed status query counts as absent).
  static bool config_exists(const std::filesystem::path& dir);

  // Writes the metadata and, for in-memory codes, the codes file.
  void save_to(const std::filesystem::path& dir) const;
  // The config, codes and metadata files, in that order.
  std::array<std::filesystem::path, 3> files() const;

  const QuantizedEncoding& encoding() const { return encoding_; }
  const QuantizedVectorsConfig& config() const { return config_; }
  Distance distance() const { return distance_; }
  // Whether the codes are held in memory rather than in the mapped codes file.
  bool in_ram() const { return encoding_.index() % 2 == 0; }

 private:
  QuantizedVectors(std::filesystem::path dir, QuantizedEncoding encoding,
                   QuantizedVectorsConfig config, Distance distance)
      : path_(std::move(dir)),
        encoding_(std::move(encoding)),
        config_(std::move(config)),
        distance_(distance) {}

  std::filesystem::path path_;
  QuantizedEncoding encoding_;
  QuantizedVectorsConfig config_;
  Distance distance_;
};

}  // namespace quorva::segment
