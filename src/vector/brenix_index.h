#pragma once
// The vector index schema: how a stored document becomes a vector-engine point (one unit-length
// vector "default_vector" and a payload of filter value bytes) and how a developer's vector
// query becomes a checked query that both the memory index and the engine segments answer.
//
// Filter values are the document's filter value bytes (`search_value_to_bytes`: sort key bytes,
// their SHA-256 digest from 32 bytes on, 0x01 for an absent value). In a point's payload each
// filter field sits at its path (nested objects) as URL-safe unpadded base64, beside "_ts", the
// base64 of the commit timestamp's 8 little-endian bytes. A filter matches a document when any
// of its conditions holds.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "common/document/resolved_document.h"
#include "common/search_index/vector_index.h"
#include "value/field_name.h"
#include "value/internal_id.h"
#include "vector/query.h"

namespace quorva::vector {

using FilterBytes = std::vector<uint8_t>;

inline constexpr uint32_t kMaxVectorDimensions = 4096;
inline constexpr uint32_t kMaxVectorResults = 256;
inline constexpr uint32_t kMaxFilterConditions = 64;
inline constexpr uint32_t kDefaultVectorLimit = 10;
inline constexpr const char* kDefaultVectorName = "default_vector";

struct CompiledVectorFilter {
  struct Eq {
    FilterBytes value;
    friend bool operator==(const Eq&, const Eq&) = default;
  };
  struct In {
    std::vector<FilterBytes> values;
    friend bool operator==(const In&, const In&) = default;
  };
  std::variant<Eq, In> v;
  bool holds(const FilterBytes& bytes) const;
  friend bool operator==(const CompiledVectorFilter&, const CompiledVectorFilter&) = default;
};

struct CompiledVectorSearch {
  std::vector<float> vector;
  std::map<value::FieldPath, CompiledVectorFilter> filter_conditions;
  uint32_t limit = kDefaultVectorLimit;
};

// Filter values by field, in field order, one per filter field of the schema.
using FilterValues = std::vector<std::pair<value::FieldPath, FilterBytes>>;

// Whether a document with these filter values passes the query's filter (any condition holds;
// no condition: always).
bool filter_matches(const FilterValues& values, const CompiledVectorSearch& query);

// One document ready for the engine.
struct BrenixDocument {
  value::InternalId id;
  std::vector<float> vector;
  FilterValues filter_values;

  // The point payload. "Conflicting field path: {} {}" when one filter field lies inside
  // another (schemas refuse such indexes).
  json::Value encode_payload(uint64_t ts) const;
};

// "_ts": the 11-character URL-safe base64 of the timestamp's little-endian bytes, and back
// ("Invalid timestamp from brenix: {}" for a text that is not 8 bytes of base64).
std::string encode_payload_ts(uint64_t ts);
uint64_t decode_payload_ts(std::string_view text);

// A document as the memory index keeps it: its vector scaled to unit length.
struct NormalizedBrenixDocument {
  value::InternalId id;
  std::vector<float> vector;
  FilterValues filter_values;

  static NormalizedBrenixDocument from(const BrenixDocument& doc);
  // 56 per filter field, 4 per component, and each field's component name lengths and bytes.
  uint64_t size() const;
  bool matches(const CompiledVectorSearch& query) const {
    return filter_matches(filter_values, query);
  }
};

// Divides by the Euclidean norm; a vector whose squared sum is below 2^-23 stays as it is.
std::vector<float> cosine_preprocess(std::vector<float> v);
float dot(const std::vector<float>& a, const std::vector<float>& b);

class BrenixSchema {
 public:
  static BrenixSchema make(const common::search_index::VectorIndexSpec& spec);

  uint32_t dimension() const noexcept { return dimension_; }
  const value::FieldPath& vector_field() const noexcept { return vector_field_; }
  const std::set<value::FieldPath>& filter_fields() const noexcept { return filter_fields_; }

  // None when the document has no usable vector (missing, not an array of `dimension` floats).
  std::optional<BrenixDocument> index(const common::document::ResolvedDocument& doc) const;
  // The checks in order: 4096 components, the limit (256), every filter field indexed and
  // compiled once, 64 conditions, then the index's dimension.
  CompiledVectorSearch compile(InternalVectorSearch query) const;

  std::string debug_string() const;

 private:
  BrenixSchema(uint32_t dimension, value::FieldPath vector_field,
               std::set<value::FieldPath> filter_fields)
      : dimension_(dimension),
        vector_field_(std::move(vector_field)),
        filter_fields_(std::move(filter_fields)) {}
  uint32_t dimension_;
  value::FieldPath vector_field_;
  std::set<value::FieldPath> filter_fields_;
};

}  // namespace quorva::vector
