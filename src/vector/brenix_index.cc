#include "vector/brenix_index.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/log/log.h"
#include "common/query/search.h"
#include "metrics/timer.h"
#include "value/base64.h"
#include "vector/metrics.h"
#include "vector_engine/segment/spaces/metric.h"

namespace quorva::vector {

namespace {

constexpr std::string_view kTarget = "vector::brenix_index";

FilterBytes filter_bytes(const MaybeValue& v) {
  return common::query::search_value_to_bytes(v ? &*v : nullptr);
}

}  // namespace

bool CompiledVectorFilter::holds(const FilterBytes& bytes) const {
  if (const auto* eq = std::get_if<Eq>(&v)) return eq->value == bytes;
  for (const FilterBytes& b : std::get<In>(v).values) {
    if (b == bytes) return true;
  }
  return false;
}

bool filter_matches(const FilterValues& values, const CompiledVectorSearch& query) {
  if (query.filter_conditions.empty()) return true;
  for (const auto& [path, condition] : query.filter_conditions) {
    for (const auto& [field, bytes] : values) {
      if (field == path) {
        if (condition.holds(bytes)) return true;
        break;
      }
    }
  }
  return false;
}

std::string encode_payload_ts(uint64_t ts) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(ts >> (8 * i));
  return value::base64::encode_urlsafe(std::span<const uint8_t>(le, 8));
}

uint64_t decode_payload_ts(std::string_view text) {
  std::vector<uint8_t> bytes = value::base64::decode_urlsafe(text);
  if (bytes.size() != 8) {
    throw errors::Error(fmt::format("Invalid timestamp from brenix: {}", text));
  }
  uint64_t ts = 0;
  for (int i = 7; i >= 0; --i) ts = (ts << 8) | bytes[i];
  return ts;
}

json::Value BrenixDocument::encode_payload(uint64_t ts) const {
  json::Object top;
  for (const auto& [path, bytes] : filter_values) {
    json::Object* at = &top;
    const auto& names = path.fields();
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      const std::string key(names[i].as_str());
      json::Value* next = at->find(key);
      if (next == nullptr) next = &at->set(key, json::Value(json::Object{}));
      if (!next->is_object()) {
        throw errors::Error(fmt::format("Conflicting field path: {} {}", path.debug_string(),
                                        json::to_string(json::Value(top))));
      }
      at = &next->as_object();
    }
    const std::string last(names.back().as_str());
    if (const json::Value* existing = at->find(last); existing != nullptr) {
      throw errors::Error(fmt::format("Conflicting field path: {} {}", path.debug_string(),
                                      json::to_string(json::Value(top))));
    }
    at->set(last, json::Value(value::base64::encode_urlsafe(bytes)));
  }
  top.set("_ts", json::Value(encode_payload_ts(ts)));
  return json::Value(std::move(top));
}

// The engine's own cosine preprocessing and dot product, so that memory and disk scores agree to
// the bit.
std::vector<float> cosine_preprocess(std::vector<float> v) {
  return segment::spaces::cosine_preprocess(std::move(v));
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const size_t n = std::min(a.size(), b.size());
  return segment::spaces::dot_similarity(std::span<const float>(a.data(), n),
                                         std::span<const float>(b.data(), n));
}

NormalizedBrenixDocument NormalizedBrenixDocument::from(const BrenixDocument& doc) {
  return NormalizedBrenixDocument{doc.id, cosine_preprocess(doc.vector), doc.filter_values};
}

uint64_t NormalizedBrenixDocument::size() const {
  uint64_t n = 56 * filter_values.size() + 4 * vector.size();
  for (const auto& [path, bytes] : filter_values) {
    for (const auto& name : path.fields()) n += name.as_str().size();
    n += bytes.size();
  }
  return n;
}

BrenixSchema BrenixSchema::make(const common::search_index::VectorIndexSpec& spec) {
  return BrenixSchema(spec.dimensions.get(), spec.vector_field, spec.filter_fields);
}

std::optional<BrenixDocument> BrenixSchema::index(
    const common::document::ResolvedDocument& doc) const {
  const value::QuorvaValue* v = doc.value().get_path(vector_field_);
  if (v == nullptr) return std::nullopt;
  const value::QuorvaArray* array = v->as_array();
  if (array == nullptr) return std::nullopt;
  const auto elements = array->elements();
  if (elements.size() != dimension_) {
    log::debug(kTarget, "Ignoring mismatched vector length, expected: {}, actual: {}", dimension_,
               elements.size());
    return std::nullopt;
  }
  if (elements.size() > kMaxVectorDimensions) return std::nullopt;
  BrenixDocument out;
  out.id = doc.developer_id().internal_id();
  out.vector.reserve(elements.size());
  for (const value::QuorvaValue& e : elements) {
    if (e.kind() != value::Kind::Float64) return std::nullopt;
    out.vector.push_back(static_cast<float>(*e.as_float64()));
  }
  out.filter_values.reserve(filter_fields_.size());
  for (const value::FieldPath& f : filter_fields_) {
    out.filter_values.emplace_back(f,
                                   common::query::search_value_to_bytes(doc.value().get_path(f)));
  }
  return out;
}

CompiledVectorSearch BrenixSchema::compile(InternalVectorSearch query) const {
  StatusTimer timer(*VECTOR_SEARCH_SCHEMA_COMPILE_SECONDS);
  const common::types::IndexName index_name = query.printable_index_name();
  const auto length = static_cast<uint32_t>(query.vector.size());
  if (query.vector.size() > kMaxVectorDimensions) {
    throw vector_dimensions_mismatch_error(length, kMaxVectorDimensions);
  }
  const uint32_t limit = query.limit.value_or(kDefaultVectorLimit);
  if (limit > kMaxVectorResults) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "VectorLimitTooLargeError",
        fmt::format("Vector queries can fetch at most {} results, requested {}.", kMaxVectorResults,
                    limit)));
  }
  CompiledVectorSearch out;
  uint64_t conditions = 0;
  for (const VectorSearchExpression& e : query.expressions) {
    const value::FieldPath& path = e.path();
    if (!filter_fields_.contains(path)) throw incorrect_vector_filter_field_error(index_name, path);
    CompiledVectorFilter filter;
    if (const auto* eq = std::get_if<VectorSearchExpression::Eq>(&e.v)) {
      filter.v = CompiledVectorFilter::Eq{filter_bytes(eq->value)};
      conditions += 1;
    } else {
      const auto& in = std::get<VectorSearchExpression::In>(e.v);
      CompiledVectorFilter::In values;
      for (const MaybeValue& m : in.values) values.values.push_back(filter_bytes(m));
      conditions += values.values.size();
      filter.v = std::move(values);
    }
    if (!out.filter_conditions.emplace(path, std::move(filter)).second) {
      throw errors::Error("Found multiple filters for the same field?");
    }
  }
  if (conditions > kMaxFilterConditions) {
    throw errors::Error(errors::ErrorMetadata::bad_request(
        "TooManyElementsInVectorQueryError",
        fmt::format("Vector query against {} has too many conditions. Max: {} Actual: {}",
                    index_name.to_string(), kMaxFilterConditions, conditions)));
  }
  if (length != dimension_) throw vector_dimensions_mismatch_error(length, dimension_);
  out.vector = std::move(query.vector);
  out.limit = limit;
  log_compiled_query(out);
  timer.finish();
  return out;
}

std::string BrenixSchema::debug_string() const {
  std::string fields;
  for (const auto& f : filter_fields_) {
    if (!fields.empty()) fields += ", ";
    fields += f.debug_string();
  }
  return fmt::format("BrenixSchema {{ dimension: {}, vector_field: {}, filter_fields: {{{}}} }}",
                     dimension_, vector_field_.debug_string(), fields);
}

}  // namespace quorva::vector
