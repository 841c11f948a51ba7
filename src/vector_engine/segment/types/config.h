#pragma once
// The configuration records of a vector segment and of payload field indexes, with their JSON
// forms: compact when written, keys in the order declared here; read with the rules of
// json_fields.h.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.h"
#include "vector_engine/segment/types/distance.h"

namespace quorva::segment {

struct HnswConfig {
  uint64_t m = 16;
  uint64_t ef_construct = 100;
  // Also read under "full_scan_threshold_kb".
  uint64_t full_scan_threshold = 10000;
  uint64_t max_indexing_threads = 0;
  std::optional<bool> on_disk;
  std::optional<uint64_t> payload_m;
  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

// {"type":"plain","options":{}} or {"type":"hnsw","options": HNSW parameters}.
struct Indexes {
  enum class Kind : uint8_t { kPlain, kHnsw };
  Kind kind = Kind::kPlain;
  HnswConfig hnsw;  // kHnsw
  static Indexes plain() { return {}; }
  static Indexes hnsw_with(HnswConfig c) { return {Kind::kHnsw, c}; }
  bool is_hnsw() const { return kind == Kind::kHnsw; }
  friend bool operator==(const Indexes& a, const Indexes& b) {
    return a.kind == b.kind && (a.kind == Kind::kPlain || a.hnsw == b.hnsw);
  }
};

enum class VectorStorageType : uint8_t { kMemory, kMmap, kChunkedMmap };
std::string_view vector_storage_type_name(VectorStorageType t);

enum class CompressionRatio : uint8_t { kX4, kX8, kX16, kX32, kX64 };

struct ScalarQuantizationConfig {
  // The type is always int8.
  std::optional<float> quantile;
  std::optional<bool> always_ram;
  friend bool operator==(const ScalarQuantizationConfig&,
                         const ScalarQuantizationConfig&) = default;
};
struct ProductQuantizationConfig {
  CompressionRatio compression = CompressionRatio::kX4;
  std::optional<bool> always_ram;
  friend bool operator==(const ProductQuantizationConfig&,
                         const ProductQuantizationConfig&) = default;
};
struct BinaryQuantizationConfig {
  std::optional<bool> always_ram;
  friend bool operator==(const BinaryQuantizationConfig&,
                         const BinaryQuantizationConfig&) = default;
};
// {"scalar": {...}}, {"product": {...}} or {"binary": {...}}.
using QuantizationConfig =
    std::variant<ScalarQuantizationConfig, ProductQuantizationConfig, BinaryQuantizationConfig>;

struct VectorDataConfig {
  uint64_t size = 0;
  Distance distance = Distance::kCosine;
  VectorStorageType storage_type = VectorStorageType::kMemory;
  Indexes index;
  std::optional<QuantizationConfig> quantization_config;
  friend bool operator==(const VectorDataConfig&, const VectorDataConfig&) = default;
};

enum class SparseIndexType : uint8_t { kMutableRam, kImmutableRam, kMmap };

struct SparseIndexConfig {
  std::optional<uint64_t> full_scan_threshold;
  SparseIndexType index_type = SparseIndexType::kMutableRam;
  friend bool operator==(const SparseIndexConfig&, const SparseIndexConfig&) = default;
};

struct SparseVectorDataConfig {
  SparseIndexConfig index;
  friend bool operator==(const SparseVectorDataConfig&, const SparseVectorDataConfig&) = default;
};

enum class PayloadStorageType : uint8_t { kInMemory, kOnDisk };

struct SegmentConfig {
  std::map<std::string, VectorDataConfig> vector_data;
  std::map<std::string, SparseVectorDataConfig> sparse_vector_data;
  PayloadStorageType payload_storage_type = PayloadStorageType::kInMemory;

  // The dense configuration's distance; Dot for a sparse name; none for an unknown name.
  std::optional<Distance> distance(std::string_view name) const;
  // Some dense vector has an HNSW index, or there is a sparse vector.
  bool is_any_vector_indexed() const;
  friend bool operator==(const SegmentConfig&, const SegmentConfig&) = default;
};

enum class SegmentType : uint8_t { kPlain, kIndexed, kSpecial };

// Payload field index schemas.
enum class PayloadSchemaType : uint8_t {
  kKeyword,
  kInteger,
  kFloat,
  kGeo,
  kText,
  kBool,
  kDatetime
};
std::string_view payload_schema_type_name(PayloadSchemaType t);

enum class TokenizerType : uint8_t { kPrefix, kWhitespace, kWord, kMultilingual };

struct TextIndexParams {
  TokenizerType tokenizer = TokenizerType::kWord;
  std::optional<uint64_t> min_token_len;
  std::optional<uint64_t> max_token_len;
  std::optional<bool> lowercase;
  friend bool operator==(const TextIndexParams&, const TextIndexParams&) = default;
};

// {"type":"integer","lookup":..,"range":..}.
struct IntegerIndexParams {
  bool lookup = true;
  bool range = true;
  friend bool operator==(const IntegerIndexParams&, const IntegerIndexParams&) = default;
};

using PayloadSchemaParams = std::variant<TextIndexParams, IntegerIndexParams>;
// A bare type, or parameters.
using PayloadFieldSchema = std::variant<PayloadSchemaType, PayloadSchemaParams>;
PayloadSchemaType schema_type(const PayloadFieldSchema& s);

// Writers (compact JSON appended through `w`).
void write_json(json::Writer& w, const HnswConfig& c);
void write_json(json::Writer& w, const Indexes& i);
void write_json(json::Writer& w, const QuantizationConfig& q);
void write_json(json::Writer& w, const VectorDataConfig& c);
void write_json(json::Writer& w, const SparseIndexConfig& c);
void write_json(json::Writer& w, const SparseVectorDataConfig& c);
void write_json(json::Writer& w, PayloadStorageType t);
void write_json(json::Writer& w, const SegmentConfig& c);
void write_json(json::Writer& w, const TextIndexParams& p);
void write_json(json::Writer& w, const IntegerIndexParams& p);
void write_json(json::Writer& w, const PayloadFieldSchema& s);
template <typename T>
std::string to_json(const T& value) {
  std::string out;
  json::Writer w(out);
  write_json(w, value);
  return out;
}

// Readers from a parsed tree; failures are JSON data errors naming the key or spelling.
Distance read_distance(const json::Value& v);
VectorStorageType read_vector_storage_type(const json::Value& v);
HnswConfig read_hnsw_config(const json::Value& v);
Indexes read_indexes(const json::Value& v);
QuantizationConfig read_quantization_config(const json::Value& v);
VectorDataConfig read_vector_data_config(const json::Value& v);
SparseIndexConfig read_sparse_index_config(const json::Value& v);
SparseVectorDataConfig read_sparse_vector_data_config(const json::Value& v);
PayloadStorageType read_payload_storage_type(const json::Value& v);
SegmentConfig read_segment_config(const json::Value& v);
TextIndexParams read_text_index_params(const json::Value& v);
IntegerIndexParams read_integer_index_params(const json::Value& v);
PayloadFieldSchema read_payload_field_schema(const json::Value& v);

}  // namespace quorva::segment
