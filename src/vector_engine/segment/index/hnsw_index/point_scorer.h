#pragma once
// The scorer of one graph search or one point's linking: a raw scorer, an optional filter that is
// asked before anything is scored, and a reusable score buffer.
#include <span>
#include <vector>

#include "vector_engine/segment/index/filter_context.h"
#include "vector_engine/segment/vector_storage/raw_scorer.h"

namespace quorva::segment {

class FilteredScorer {
 public:
  FilteredScorer(const RawScorer& raw_scorer, const FilterContext* filter_context)
      : raw_scorer_(raw_scorer), filter_context_(filter_context) {}

  bool check_vector(PointOffsetType point) const {
    return (filter_context_ == nullptr || filter_context_->check(point)) &&
           raw_scorer_.check_vector(point);
  }
  ScoreType score_point(PointOffsetType point) const { return raw_scorer_.score_point(point); }
  ScoreType score_internal(PointOffsetType a, PointOffsetType b) const {
    return raw_scorer_.score_internal(a, b);
  }
  // Scores the ids the filter keeps (compacting `ids` in place), at most `limit` (all when 0);
  // deleted points are skipped.
  std::span<const ScoredPointOffset> score_points(std::vector<PointOffsetType>& ids, size_t limit) {
    if (filter_context_ != nullptr) {
      std::erase_if(ids, [&](PointOffsetType p) { return !filter_context_->check(p); });
    }
    const size_t n = limit == 0 ? ids.size() : limit;
    score_buffer_.resize(n);
    const size_t c = raw_scorer_.score_points(ids, score_buffer_);
    return {score_buffer_.data(), c};
  }

 private:
  const RawScorer& raw_scorer_;
  const FilterContext* filter_context_;
  std::vector<ScoredPointOffset> score_buffer_;
};

}  // namespace quorva::segment
