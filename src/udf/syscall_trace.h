#pragma once
// The statistics of a run's asynchronous system calls, by call name: how often each was called,
// how often it failed and how long the calls took together. Every outcome carries one; a nested
// run's trace is merged into its caller's.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "sync_types/duration.h"

namespace quorva::udf {

struct SyscallStats {
  uint32_t invocations = 0;
  uint32_t errors = 0;
  sync_types::Duration total_duration;

  friend bool operator==(const SyscallStats&, const SyscallStats&) = default;
};

class SyscallTrace {
 public:
  using Map = std::map<std::string, SyscallStats, std::less<>>;

  SyscallTrace() = default;
  // A trace reported as a plain map (by the Node.js action executor), with its heap size.
  explicit SyscallTrace(Map calls);

  // Counts one call. Overflowing a counter is an internal failure ("overflow when adding
  // durations" for the time).
  void log_async_syscall(std::string name, sync_types::Duration duration, bool success);
  // The same for a time measured on the runtime's clock (negative counts as zero).
  void log_async_syscall(std::string name, std::chrono::nanoseconds duration, bool success) {
    log_async_syscall(std::move(name), sync_types::Duration::from_chrono(duration), success);
  }
  // Adds every entry of `other` into this trace.
  void merge(const SyscallTrace& other);

  const Map& calls() const { return calls_; }
  // The heap bytes of the names (the statistics are fixed-size).
  uint64_t heap_size() const { return heap_size_; }

  // The statistics alone: the heap size depends on how the names were allocated.
  friend bool operator==(const SyscallTrace& a, const SyscallTrace& b) {
    return a.calls_ == b.calls_;
  }

 private:
  SyscallStats& entry(std::string name);

  Map calls_;
  uint64_t heap_size_ = 0;
};

}  // namespace quorva::udf
