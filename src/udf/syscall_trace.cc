#include "udf/syscall_trace.h"

#include <limits>

#include "base/error/error.h"
#include "value/heap_size.h"

namespace quorva::udf {

namespace {

uint32_t add_count(uint32_t a, uint32_t b) {
  if (a > std::numeric_limits<uint32_t>::max() - b) {
    throw errors::Error("overflow when adding system call counts");
  }
  return a + b;
}

sync_types::Duration add_duration(sync_types::Duration a, sync_types::Duration b) {
  uint64_t nanos = uint64_t{a.nanos} + b.nanos;
  uint64_t carry = nanos / sync_types::Duration::kNanosPerSecond;
  if (a.secs > std::numeric_limits<uint64_t>::max() - b.secs ||
      a.secs + b.secs > std::numeric_limits<uint64_t>::max() - carry) {
    throw errors::Error("overflow when adding durations");
  }
  return sync_types::Duration(a.secs + b.secs + carry,
                              nanos % sync_types::Duration::kNanosPerSecond);
}

}  // namespace

SyscallTrace::SyscallTrace(Map calls) : calls_(std::move(calls)) {
  for (const auto& [name, stats] : calls_) heap_size_ += value::string_heap_size(name);
}

SyscallStats& SyscallTrace::entry(std::string name) {
  auto it = calls_.find(name);
  if (it != calls_.end()) return it->second;
  it = calls_.emplace(std::move(name), SyscallStats{}).first;
  heap_size_ += value::string_heap_size(it->first);
  return it->second;
}

void SyscallTrace::log_async_syscall(std::string name, sync_types::Duration duration,
                                     bool success) {
  SyscallStats& s = entry(std::move(name));
  SyscallStats next = s;
  next.invocations = add_count(next.invocations, 1);
  if (!success) next.errors = add_count(next.errors, 1);
  next.total_duration = add_duration(next.total_duration, duration);
  s = next;
}

void SyscallTrace::merge(const SyscallTrace& other) {
  for (const auto& [name, stats] : other.calls_) {
    SyscallStats& s = entry(name);
    SyscallStats next = s;
    next.invocations = add_count(next.invocations, stats.invocations);
    next.errors = add_count(next.errors, stats.errors);
    next.total_duration = add_duration(next.total_duration, stats.total_duration);
    s = next;
  }
}

}  // namespace quorva::udf
