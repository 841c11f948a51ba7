#include "database/limits.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "base/error/error.h"
#include "common/knobs/knobs.h"

namespace quorva::database {

namespace {

namespace knobs = common::knobs;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<uint64_t>::max();
  return out;
}

constexpr std::array<const char*, 7> kFieldNames = {
    "bytesRead",    "documentsRead",      "databaseQueries",           "documentsWritten",
    "bytesWritten", "functionsScheduled", "scheduledFunctionArgsBytes"};

std::array<uint64_t*, 7> fields(TransactionLimits& l) {
  return {&l.bytesRead,    &l.documentsRead,      &l.databaseQueries,           &l.documentsWritten,
          &l.bytesWritten, &l.functionsScheduled, &l.scheduledFunctionArgsBytes};
}

const char* kind_text(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_bool()) return "a boolean";
  if (v.is_number()) return v.as_number().is_integer() ? "an integer" : "a floating point number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "a sequence";
  return "a map";
}

uint64_t read_u64(const json::Value& v) {
  if (v.is_number()) {
    if (auto n = v.as_number().as_u64(); n && v.as_number().is_integer()) return *n;
  }
  throw errors::Error(std::string("invalid type: ") + kind_text(v) + ", expected u64");
}

}  // namespace

TransactionLimits TransactionLimits::defaults() {
  TransactionLimits l;
  l.bytesRead = knobs::TRANSACTION_MAX_READ_SIZE_BYTES.get();
  l.documentsRead = knobs::TRANSACTION_MAX_READ_SIZE_ROWS.get();
  l.databaseQueries = knobs::TRANSACTION_MAX_READ_SET_INTERVALS.get();
  l.documentsWritten = knobs::TRANSACTION_MAX_NUM_USER_WRITES.get();
  l.bytesWritten = knobs::TRANSACTION_MAX_USER_WRITE_SIZE_BYTES.get();
  l.functionsScheduled = knobs::TRANSACTION_MAX_NUM_SCHEDULED.get();
  l.scheduledFunctionArgsBytes = knobs::TRANSACTION_MAX_SCHEDULED_TOTAL_ARGUMENT_SIZE_BYTES.get();
  return l;
}

TransactionLimits TransactionLimits::from_budget(const TransactionLimits& budget,
                                                 const TransactionUsage& usage,
                                                 const TransactionLimits& current) {
  auto narrow = [](uint64_t cur, uint64_t used, uint64_t b) {
    return std::min(cur, saturating_add(used, b));
  };
  TransactionLimits l;
  l.bytesRead = narrow(current.bytesRead, usage.user_bytes_read, budget.bytesRead);
  l.documentsRead = narrow(current.documentsRead, usage.user_documents_read, budget.documentsRead);
  l.databaseQueries = narrow(current.databaseQueries, usage.read_intervals, budget.databaseQueries);
  l.documentsWritten =
      narrow(current.documentsWritten, usage.user_documents_written, budget.documentsWritten);
  l.bytesWritten = narrow(current.bytesWritten, usage.user_bytes_written, budget.bytesWritten);
  l.functionsScheduled =
      narrow(current.functionsScheduled, usage.functions_scheduled, budget.functionsScheduled);
  l.scheduledFunctionArgsBytes =
      narrow(current.scheduledFunctionArgsBytes, usage.scheduled_function_args_bytes,
             budget.scheduledFunctionArgsBytes);
  return l;
}

TransactionLimits TransactionLimits::from_json(const json::Value& value) {
  TransactionLimits out = defaults();
  auto slots = fields(out);
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (member.key == kFieldNames[i]) {
          try {
            *slots[i] = read_u64(member.value);
          } catch (const errors::Error& e) {
            throw errors::Error(e.display() + " for field `" + kFieldNames[i] + "`");
          }
        }
      }
    }
    return out;
  }
  if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.size() > kFieldNames.size()) {
      throw errors::Error("invalid length " + std::to_string(items.size()) +
                          ", expected struct TransactionLimits with 7 elements");
    }
    for (size_t i = 0; i < items.size(); ++i) *slots[i] = read_u64(items[i]);
    return out;
  }
  throw errors::Error(std::string("invalid type: ") + kind_text(value) +
                      ", expected struct TransactionLimits");
}

uint64_t recent_write_bytes(std::span<const std::pair<sync_types::Timestamp, uint64_t>> entries,
                            sync_types::Timestamp now, std::chrono::nanoseconds window) {
  uint64_t sum = 0;
  const uint64_t window_ns = window.count() < 0 ? 0 : static_cast<uint64_t>(window.count());
  for (const auto& [ts, bytes] : entries) {
    if (ts > now || now.nanos() - ts.nanos() <= window_ns) sum = saturating_add(sum, bytes);
  }
  return sum;
}

uint64_t recent_write_bytes(std::span<const std::pair<sync_types::Timestamp, uint64_t>> entries,
                            sync_types::Timestamp now) {
  return recent_write_bytes(entries, now, knobs::WRITE_THROUGHPUT_WINDOW.get());
}

}  // namespace quorva::database
