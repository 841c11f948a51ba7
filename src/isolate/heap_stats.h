#pragma once
// An isolate's memory as nine byte counts, and the lock-protected cell through which a worker
// publishes its isolate's latest figures to the scheduler (and, while a request runs, through
// its execution handle).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quorva::isolate {

struct IsolateHeapStats {
  uint64_t v8_total_heap_size = 0;
  uint64_t v8_total_heap_size_executable = 0;
  uint64_t v8_total_physical_size = 0;
  uint64_t v8_used_heap_size = 0;
  uint64_t v8_external_memory_bytes = 0;
  uint64_t v8_malloced_memory = 0;
  // The running request's environment and streams; 0 when not measured.
  uint64_t environment_heap_size = 0;
  uint64_t streams_heap_size = 0;
  uint64_t array_buffer_size = 0;

  // Field-wise sum; a sum that overflows 64 bits is a broken invariant (the process ends).
  IsolateHeapStats& operator+=(const IsolateHeapStats& other);
  // "IsolateHeapStats { v8_total_heap_size: 1, ... }", the nine fields in order.
  std::string debug_string() const;
  friend bool operator==(const IsolateHeapStats&, const IsolateHeapStats&) = default;
};

class SharedIsolateHeapStats {
 public:
  static std::shared_ptr<SharedIsolateHeapStats> make() {
    return std::make_shared<SharedIsolateHeapStats>();
  }
  void store(const IsolateHeapStats& stats) {
    std::lock_guard lock(mu_);
    stats_ = stats;
  }
  IsolateHeapStats get() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  mutable std::mutex mu_;
  IsolateHeapStats stats_;
};

}  // namespace quorva::isolate
