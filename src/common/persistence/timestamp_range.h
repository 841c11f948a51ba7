#pragma once
// The commit timestamps a document-log read covers: an inclusive start and an inclusive end.
#include <string>

#include "sync_types/timestamp.h"

namespace quorva::common::persistence {

using sync_types::Timestamp;

class TimestampRange {
 public:
  // The half-open range start..end. An end of 0 gives the empty range (held as start = the
  // largest timestamp, end = 0); otherwise start..=end-1 (empty when start >= end).
  static TimestampRange half_open(Timestamp start, Timestamp end);
  // start..=end (empty when start > end).
  static TimestampRange inclusive(Timestamp start, Timestamp end) {
    return TimestampRange(start, end);
  }
  // 0..=the largest timestamp.
  static TimestampRange all() { return TimestampRange(Timestamp::min(), Timestamp::max()); }

  Timestamp min_timestamp_inclusive() const { return start_; }
  Timestamp max_timestamp_inclusive() const { return end_; }
  bool contains(Timestamp ts) const { return start_ <= ts && ts <= end_; }
  bool is_empty() const { return start_ > end_; }

  // The same range with its end lowered to `bound` when it lies above it.
  TimestampRange with_end_at_most(Timestamp bound) const {
    return TimestampRange(start_, end_ > bound ? bound : end_);
  }

  friend bool operator==(const TimestampRange&, const TimestampRange&) = default;
  // "TimestampRange { start_inclusive: 1, end_inclusive: 4 }".
  std::string debug_string() const;

 private:
  TimestampRange(Timestamp start, Timestamp end) : start_(start), end_(end) {}
  Timestamp start_;
  Timestamp end_;
};

}  // namespace quorva::common::persistence
