#pragma once
// Timestamps that are safe to read at, and the time of a write.
//
// A `RepeatableTimestamp` is a `Timestamp` at which every later read sees the same data. Only the
// persistence and snapshot layers mint one (`new_validated`, after they checked the promise);
// everything else derives new ones from an existing one, and each derivation gives a timestamp at
// or before the one it came from, so the promise carries over. Failures are plain errors (no
// error metadata), thrown as `errors::Error`.
#include <compare>
#include <optional>
#include <ostream>
#include <string>

#include "sync_types/duration.h"
#include "sync_types/timestamp.h"

namespace quorva::common::types {

using sync_types::Duration;
using sync_types::Timestamp;

class RepeatableTimestamp {
 public:
  // For the persistence and snapshot layers only: `ts` must already be known to be repeatable.
  static RepeatableTimestamp new_validated(Timestamp ts) noexcept {
    return RepeatableTimestamp(ts);
  }
  // The earliest timestamp; reads there see nothing, which is trivially repeatable.
  static RepeatableTimestamp min() noexcept { return RepeatableTimestamp(Timestamp::min()); }

  Timestamp ts() const noexcept { return ts_; }
  Timestamp operator*() const noexcept { return ts_; }
  operator Timestamp() const noexcept { return ts_; }  // NOLINT(google-explicit-constructor)

  // `Timestamp::sub` of the held timestamp (its error passed on), checked to be at or before it.
  RepeatableTimestamp sub(Duration d) const;
  // `Timestamp::pred` of the held timestamp ("timestamp 0 already at min" at 0).
  RepeatableTimestamp pred() const;
  // `ts` itself when it is at or before the held timestamp; a later one is never repeatable:
  // "Condition failed: `ts <= *self` (<ts> vs <held>)".
  RepeatableTimestamp prior_ts(Timestamp ts) const;

  // The decimal number.
  std::string display() const { return ts_.display(); }
  std::string debug_string() const { return "RepeatableTimestamp(" + ts_.display() + ")"; }
  friend std::ostream& operator<<(std::ostream& os, const RepeatableTimestamp& t) {
    return os << t.display();
  }

  friend auto operator<=>(const RepeatableTimestamp&, const RepeatableTimestamp&) = default;
  friend bool operator==(const RepeatableTimestamp&, const RepeatableTimestamp&) = default;

 private:
  explicit RepeatableTimestamp(Timestamp ts) noexcept : ts_(ts) {}
  Timestamp ts_;
};

// When a write happened: `Committed` at a commit timestamp, or `Pending` (its transaction has not
// committed yet).
class WriteTimestamp {
 public:
  static WriteTimestamp committed(Timestamp ts) noexcept { return WriteTimestamp(ts); }
  static WriteTimestamp pending() noexcept { return WriteTimestamp(std::nullopt); }

  bool is_pending() const noexcept { return !ts_.has_value(); }
  // The commit timestamp; none while pending.
  std::optional<Timestamp> committed_ts() const noexcept { return ts_; }

  // Committed(<n>) or Pending.
  std::string debug_string() const;
  friend std::ostream& operator<<(std::ostream& os, const WriteTimestamp& t) {
    return os << t.debug_string();
  }
  friend bool operator==(const WriteTimestamp&, const WriteTimestamp&) = default;

 private:
  explicit WriteTimestamp(std::optional<Timestamp> ts) noexcept : ts_(ts) {}
  std::optional<Timestamp> ts_;
};

}  // namespace quorva::common::types
