#pragma once
// The values one field index keeps for every point of a segment, in two flat arrays: one
// [start, end) range per point offset into one container of all values, point after point.
// Built once from per-point lists; afterwards points are only read or removed. Removing a point
// never shrinks the container: its slots keep T's default value.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vector_engine/common/scored_point_offset.h"

namespace quorva::segment {

template <typename T>
class ImmutablePointToValues {
 public:
  ImmutablePointToValues() = default;
  // Consumes the lists (indexed by point offset). Fewer than 2^32 values in all.
  explicit ImmutablePointToValues(std::vector<std::vector<T>> lists) {
    size_t total = 0;
    for (const auto& l : lists) total += l.size();
    point_to_values_.reserve(lists.size());
    container_.reserve(total);
    for (auto& l : lists) {
      const auto start = static_cast<uint32_t>(container_.size());
      point_to_values_.emplace_back(start, static_cast<uint32_t>(start + l.size()));
      for (auto& v : l) container_.push_back(std::move(v));
    }
  }

  // The point's values; none for an offset beyond the table.
  std::optional<std::span<const T>> get_values(brenix_common::PointOffsetType p) const {
    if (p >= point_to_values_.size()) return std::nullopt;
    const auto [s, e] = point_to_values_[p];
    if (s >= e) return std::span<const T>();
    return std::span<const T>(container_.data() + s, e - s);
  }
  size_t get_values_count(brenix_common::PointOffsetType p) const {
    if (p >= point_to_values_.size()) return 0;
    const auto [s, e] = point_to_values_[p];
    return s < e ? e - s : 0;
  }
  // The removed values, in order; empty beyond the table or for a point already removed.
  std::vector<T> remove_point(brenix_common::PointOffsetType p) {
    std::vector<T> out;
    if (p >= point_to_values_.size()) return out;
    const auto [s, e] = std::exchange(point_to_values_[p], std::pair<uint32_t, uint32_t>(0, 0));
    for (uint32_t i = s; i < e; ++i) out.push_back(std::exchange(container_[i], T{}));
    return out;
  }
  size_t len() const { return point_to_values_.size(); }
  const std::vector<T>& container() const { return container_; }

 private:
  std::vector<std::pair<uint32_t, uint32_t>> point_to_values_;
  std::vector<T> container_;
};

}  // namespace quorva::segment
