#pragma once
// What every encoding records about the vector set it holds, and the comparison its scores
// approximate.
#include <cstdint>
#include <span>

#include "base/json/json.h"

namespace quorva::quantization {

enum class DistanceType : uint8_t { kDot, kL1, kL2 };

// The raw comparison over the shorter of the two lengths, summed in index order in single
// precision: Dot is the sum of products (a similarity), L1 the sum of absolute differences, L2
// the sum of squared differences (no root). `invert` is never applied here.
float distance(DistanceType type, std::span<const float> a, std::span<const float> b);

struct VectorParameters {
  uint64_t dim = 0;
  uint64_t count = 0;
  DistanceType distance_type = DistanceType::kDot;
  // Every score is negated when set, so that larger always means more similar.
  bool invert = false;

  friend bool operator==(const VectorParameters&, const VectorParameters&) = default;
};

// JSON: {"dim":3,"count":2,"distance_type":"L2","invert":true}; read from that object (keys in
// any order, unknown keys skipped) or from a four-element array in field order.
void write_json(json::Writer& w, const VectorParameters& p);
VectorParameters read_vector_parameters(json::Reader& r);

// "Dot", "L1" or "L2" (exact case), or the one-key object form {"L2":null}.
void write_json(json::Writer& w, DistanceType t);
DistanceType read_distance_type(json::Reader& r);

}  // namespace quorva::quantization
