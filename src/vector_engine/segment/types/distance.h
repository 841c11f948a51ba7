#pragma once
// The metric of a dense named vector.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorva::segment {

enum class Distance : uint8_t { kCosine = 0, kEuclid = 1, kDot = 2, kManhattan = 3 };

// "Cosine", "Euclid", "Dot", "Manhattan": the JSON spelling and the debug text.
std::string_view distance_name(Distance d);
std::optional<Distance> distance_from_name(std::string_view name);

// For Cosine the vector scaled to unit length; for the others the vector unchanged.
std::vector<float> preprocess_vector(Distance d, std::vector<float> v);

}  // namespace quorva::segment
