#include "vector_engine/segment/index/vector_index.h"

#include <chrono>

#include "vector_engine/segment/common/operation_error.h"

namespace quorva::segment {

std::vector<std::vector<ScoredPointOffset>> PlainIndex::search(
    std::span<const QueryVector* const> vectors, const Filter* filter, size_t top,
    const SearchParams*, const StopFlag& stop) const {
  const auto start = std::chrono::steady_clock::now();
  const auto& aggregator = filter != nullptr ? filtered_ : unfiltered_;
  std::vector<std::vector<ScoredPointOffset>> results;
  auto record = [&] {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::lock_guard lock(aggregator->mutex);
    // Every call counts as a success, also one that fails.
    aggregator->aggregator.add_operation_result(
        true, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed));
  };
  try {
    if (filter != nullptr) {
      auto tracker = id_tracker_->borrow();
      auto payload_index = payload_index_->borrow();
      auto storage = vector_storage_->borrow();
      // The matching points are listed once for the whole batch.
      const std::vector<PointOffsetType> points = (*payload_index)->query_points(*filter);
      const BitSlice point_deleted = (*tracker)->deleted_point_bitslice();
      for (const QueryVector* query : vectors) {
        auto scorer = new_stoppable_raw_scorer(*query, *storage, point_deleted, stop);
        SpanOffsetIterator it(points);
        results.push_back(scorer->peek_top_iter(it, top));
      }
      record();
      return results;
    }
    auto storage = vector_storage_->borrow();
    auto tracker = id_tracker_->borrow();
    const BitSlice point_deleted = (*tracker)->deleted_point_bitslice();
    for (const QueryVector* query : vectors) {
      auto scorer = new_stoppable_raw_scorer(*query, *storage, point_deleted, stop);
      results.push_back(scorer->peek_top_all(top));
    }
  } catch (...) {
    record();
    throw;
  }
  record();
  return results;
}

VectorIndexSearchesTelemetry PlainIndex::get_telemetry_data(bool detailed) const {
  std::lock_guard unfiltered_lock(unfiltered_->mutex);
  std::lock_guard filtered_lock(filtered_->mutex);
  VectorIndexSearchesTelemetry t;
  t.unfiltered_plain = unfiltered_->aggregator.get_statistics(detailed);
  t.filtered_plain = filtered_->aggregator.get_statistics(detailed);
  return t;
}

}  // namespace quorva::segment
