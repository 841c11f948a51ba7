#pragma once
// The point test of one filtered search: graph and plain searches ask it for every candidate.
#include "vector_engine/common/scored_point_offset.h"

namespace quorva::segment {

class FilterContext {
 public:
  virtual ~FilterContext() = default;
  virtual bool check(brenix_common::PointOffsetType point) const = 0;
};

}  // namespace quorva::segment
