#include "vector_engine/quantization/vector_parameters.h"

#include <cmath>
#include <string>

#include "base/json/record.h"
#include "vector_engine/quantization/metadata_json.h"

namespace quorva::quantization {

float distance(DistanceType type, std::span<const float> a, std::span<const float> b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  float sum = 0.0f;
  switch (type) {
    case DistanceType::kDot:
      for (size_t i = 0; i < n; ++i) sum += a[i] * b[i];
      break;
    case DistanceType::kL1:
      for (size_t i = 0; i < n; ++i) sum += std::fabs(a[i] - b[i]);
      break;
    case DistanceType::kL2:
      for (size_t i = 0; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
      }
      break;
  }
  return sum;
}

namespace {

constexpr std::string_view kDistanceNames[] = {"Dot", "L1", "L2"};

DistanceType distance_from_name(json::Reader& r, std::string_view name) {
  for (size_t i = 0; i < std::size(kDistanceNames); ++i) {
    if (name == kDistanceNames[i]) return static_cast<DistanceType>(i);
  }
  r.fail_data(json::unknown_variant(name, json::expected_names(kDistanceNames)));
}

}  // namespace

void write_json(json::Writer& w, DistanceType t) {
  w.string(kDistanceNames[static_cast<size_t>(t)]);
}

DistanceType read_distance_type(json::Reader& r) {
  if (r.peek() == json::Kind::kObject) {
    // The externally tagged form of a unit variant: {"L2":null}.
    r.begin_object();
    std::string key;
    if (!r.next_member(key)) {
      r.fail_data(json::invalid_value("map", "map with a single key"));
    }
    const DistanceType t = distance_from_name(r, key);
    r.read_null();
    if (r.next_member(key)) r.fail_data(json::invalid_value("map", "map with a single key"));
    return t;
  }
  std::string scratch;
  if (r.peek() != json::Kind::kString) {
    r.fail_data(json::invalid_type(json::describe_next(r), "enum DistanceType"));
  }
  const std::string name(r.read_string(scratch));
  return distance_from_name(r, name);
}

void write_json(json::Writer& w, const VectorParameters& p) {
  w.begin_object();
  w.key("dim").uint64(p.dim);
  w.key("count").uint64(p.count);
  w.key("distance_type");
  write_json(w, p.distance_type);
  w.key("invert").boolean(p.invert);
  w.end_object();
}

VectorParameters read_vector_parameters(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"dim", "count", "distance_type", "invert"};
  VectorParameters p;
  read_record(r, kFields, "struct VectorParameters", [&](size_t f) {
    switch (f) {
      case 0:
        p.dim = json::read_int<uint64_t>(r, "u64");
        break;
      case 1:
        p.count = json::read_int<uint64_t>(r, "u64");
        break;
      case 2:
        p.distance_type = read_distance_type(r);
        break;
      default:
        p.invert = json::read_bool(r);
        break;
    }
  });
  return p;
}

}  // namespace quorva::quantization
