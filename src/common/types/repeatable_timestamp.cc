#include "common/types/repeatable_timestamp.h"

#include "base/error/error.h"

namespace quorva::common::types {

RepeatableTimestamp RepeatableTimestamp::prior_ts(Timestamp ts) const {
  if (!(ts <= ts_)) {
    throw errors::Error("Condition failed: `ts <= *self` (" + ts.display() + " vs " +
                        ts_.display() + ")");
  }
  return RepeatableTimestamp(ts);
}

RepeatableTimestamp RepeatableTimestamp::sub(Duration d) const { return prior_ts(ts_.sub(d)); }

RepeatableTimestamp RepeatableTimestamp::pred() const { return prior_ts(ts_.pred()); }

std::string WriteTimestamp::debug_string() const {
  if (!ts_) return "Pending";
  return "Committed(" + ts_->debug_string() + ")";
}

}  // namespace quorva::common::types
