#pragma once
// What one function execution may do inside a transaction: the seven limits of reads, writes and
// scheduling. A transaction starts with `TransactionLimits::defaults()` (from the knobs); a nested
// call with a budget narrows them with `from_budget` for its duration.
//
// The read limits are enforced by the read set (reads.h), the write limits by the write set
// (writes.h), the scheduling limits by the scheduled-jobs model.
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

#include "base/json/json.h"
#include "sync_types/timestamp.h"

namespace quorva::database {

struct TransactionLimits {
  uint64_t bytesRead = 0;
  uint64_t documentsRead = 0;
  uint64_t databaseQueries = 0;
  uint64_t documentsWritten = 0;
  uint64_t bytesWritten = 0;
  uint64_t functionsScheduled = 0;
  uint64_t scheduledFunctionArgsBytes = 0;

  // The knobs TRANSACTION_MAX_READ_SIZE_BYTES, _READ_SIZE_ROWS, _READ_SET_INTERVALS,
  // _NUM_USER_WRITES, _USER_WRITE_SIZE_BYTES, _NUM_SCHEDULED and
  // _SCHEDULED_TOTAL_ARGUMENT_SIZE_BYTES, in field order.
  static TransactionLimits defaults();

  // Each field: min(current, usage + budget), the addition saturating at 2^64 - 1. A nested call
  // may use its budget on top of what is used already, never more than the enclosing limits.
  static TransactionLimits from_budget(const TransactionLimits& budget,
                                       const struct TransactionUsage& usage,
                                       const TransactionLimits& current);

  // An object keyed by field name (unknown keys ignored, absent fields defaulted) or an array of
  // up to seven integers in field order (trailing fields defaulted). Anything else fails with a
  // message expecting "struct TransactionLimits".
  static TransactionLimits from_json(const json::Value& value);

  friend bool operator==(const TransactionLimits&, const TransactionLimits&) = default;
};

// What a transaction has used so far, as the caller of `from_budget` assembles it.
struct TransactionUsage {
  uint64_t user_bytes_read = 0;
  uint64_t user_documents_read = 0;
  uint64_t user_documents_written = 0;
  uint64_t user_bytes_written = 0;
  uint64_t read_intervals = 0;
  uint64_t functions_scheduled = 0;
  uint64_t scheduled_function_args_bytes = 0;
  uint64_t largest_scheduled_function_arg = 0;
};

// The write-throughput window's sum: the bytes of every (commit timestamp, bytes) entry whose
// timestamp is later than `now` or at most WRITE_THROUGHPUT_WINDOW before it. The sum saturates.
uint64_t recent_write_bytes(std::span<const std::pair<sync_types::Timestamp, uint64_t>> entries,
                            sync_types::Timestamp now);
// The same with the window given (the knob's reader calls this).
uint64_t recent_write_bytes(std::span<const std::pair<sync_types::Timestamp, uint64_t>> entries,
                            sync_types::Timestamp now, std::chrono::nanoseconds window);

}  // namespace quorva::database
