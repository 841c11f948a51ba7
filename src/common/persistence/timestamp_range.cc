#include "common/persistence/timestamp_range.h"

namespace quorva::common::persistence {

TimestampRange TimestampRange::half_open(Timestamp start, Timestamp end) {
  if (end == Timestamp::min()) return TimestampRange(Timestamp::max(), Timestamp::min());
  return TimestampRange(start, end.pred());
}

std::string TimestampRange::debug_string() const {
  return "TimestampRange { start_inclusive: " + start_.display() +
         ", end_inclusive: " + end_.display() + " }";
}

}  // namespace quorva::common::persistence
