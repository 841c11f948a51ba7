#include "vector_engine/segment/types/distance.h"

#include "vector_engine/segment/spaces/metric.h"

namespace quorva::segment {

std::string_view distance_name(Distance d) {
  switch (d) {
    case Distance::kCosine:
      return "Cosine";
    case Distance::kEuclid:
      return "Euclid";
    case Distance::kDot:
      return "Dot";
    case Distance::kManhattan:
      return "Manhattan";
  }
  return "Cosine";
}

std::optional<Distance> distance_from_name(std::string_view name) {
  if (name == "Cosine") return Distance::kCosine;
  if (name == "Euclid") return Distance::kEuclid;
  if (name == "Dot") return Distance::kDot;
  if (name == "Manhattan") return Distance::kManhattan;
  return std::nullopt;
}

std::vector<float> preprocess_vector(Distance d, std::vector<float> v) {
  if (d == Distance::kCosine) return spaces::cosine_preprocess(std::move(v));
  return v;
}

}  // namespace quorva::segment
