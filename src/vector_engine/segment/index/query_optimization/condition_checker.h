#pragma once
// Whether one point satisfies a filter, two ways.
//
// Directly (`check_filter`, `check_payload`): the conditions are evaluated against one JSON
// payload; nested conditions use it on each object of an array.
//
// Converted (`condition_converter`): each condition becomes a `PointChecker` that answers from
// the field indexes' own per-point values where an index fits the condition, and reads the
// stored payload only where none does. `optimize_filter` orders these checkers, and
// `check_optimized_filter` evaluates them for one point.
//
// A stored payload that cannot be read makes the check false; the first such error is kept by
// the `PointPayloadSource` (and so by the filter context that owns it) as the service error
// "Payload storage is corrupted: {}", which the search then returns.
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vector_engine/segment/common/operation_error.h"
#include "vector_engine/segment/id_tracker/id_tracker.h"
#include "vector_engine/segment/index/field_index/field_index.h"
#include "vector_engine/segment/payload_storage/payload_storage.h"

namespace quorva::segment {

// The field indexes of every indexed path (lists owned by the payload index).
using FieldIndexRefs =
    std::unordered_map<JsonPathV2, const std::vector<FieldIndex>*, JsonPathV2Hash>;

// Reads the payload of a point for one check; copies share one error slot.
class PointPayloadSource {
 public:
  explicit PointPayloadSource(PayloadStorageCell storage)
      : storage_(std::move(storage)), error_(std::make_shared<std::optional<OperationError>>()) {}

  // `f`'s answer for the point's payload (the empty payload when it has none); false when the
  // payload cannot be read.
  template <typename F>
  bool check(PointOffsetType point, F&& f) const {
    static const Payload kEmpty;
    auto storage = storage_->borrow();
    std::optional<Payload> holder;
    const Payload* payload = nullptr;
    try {
      payload = storage->payload_ref(point, holder);
    } catch (const OperationError& e) {
      record(e);
      return false;
    }
    return f(payload != nullptr ? *payload : kEmpty);
  }
  // The first failed read, as "Payload storage is corrupted: {}".
  const std::optional<OperationError>& error() const { return *error_; }

 private:
  void record(const OperationError& e) const;
  PayloadStorageCell storage_;
  std::shared_ptr<std::optional<OperationError>> error_;
};

// Clause rules over a per-condition check; a sub-filter recurses.
bool check_filter(const std::function<bool(const Condition&)>& check, const Filter& filter);

// The filter against one payload. `get_payload` is called for every condition checked; has-id
// conditions hold only with an id tracker.
bool check_payload(const std::function<const Payload&()>& get_payload, const IdTracker* id_tracker,
                   const Filter& filter, PointOffsetType point, const FieldIndexRefs& indexes);

// One condition (never a sub-filter) as a point checker. The indexes and the payload source
// outlive the checker; the id tracker is read only here.
PointChecker condition_converter(const Condition& condition,
                                 const std::shared_ptr<const FieldIndexRefs>& indexes,
                                 const PointPayloadSource& payload, const IdTracker& id_tracker);

struct OptimizedFilter;

// A checker, or a sub-filter converted whole.
struct OptimizedCondition {
  PointChecker checker;
  std::shared_ptr<const OptimizedFilter> filter;
};

struct OptimizedMinShould {
  std::vector<OptimizedCondition> conditions;
  uint64_t min_count = 0;
};

// A filter whose conditions are checkers, ordered so that checking stops early; it holds no
// empty list (empty clauses are left out).
struct OptimizedFilter {
  std::optional<std::vector<OptimizedCondition>> should;
  std::optional<OptimizedMinShould> min_should;
  std::optional<std::vector<OptimizedCondition>> must;
  std::optional<std::vector<OptimizedCondition>> must_not;
};

bool check_optimized_filter(const OptimizedFilter& filter, PointOffsetType point);

}  // namespace quorva::segment
