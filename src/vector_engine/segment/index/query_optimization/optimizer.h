#pragma once
// Turning a filter into an `OptimizedFilter` with its estimate: each condition becomes a checker
// paired with its estimate, and each clause is ordered so that checking stops early (should:
// most probable first; must and must_not: least probable first; min_should: most probable first
// when fewer than half must hold, else least probable first). Empty lists become absent clauses.
#include <memory>
#include <utility>

#include "vector_engine/segment/index/query_optimization/condition_checker.h"
#include "vector_engine/segment/index/query_optimization/estimator.h"

namespace quorva::segment {

std::pair<OptimizedFilter, CardinalityEstimation> optimize_filter(
    const Filter& filter, const std::shared_ptr<const FieldIndexRefs>& indexes,
    const PointPayloadSource& payload, const IdTracker& id_tracker,
    const ConditionEstimator& estimator, uint64_t total);

}  // namespace quorva::segment
