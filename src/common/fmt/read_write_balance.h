#pragma once
// How a worker's time split between reading, writing and being throttled, in nanoseconds. Copies
// share the counters, so every copy (on any thread) adds into the same totals; updates are atomic
// additions and no lock is taken.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sync_types/duration.h"

namespace quorva::common::format {

class ReadWriteBalance {
 public:
  // Three counters at zero.
  ReadWriteBalance() : counters_(std::make_shared<Counters>()) {}

  void add_read(sync_types::Duration d) { add(counters_->read, d); }
  void add_write(sync_types::Duration d) { add(counters_->write, d); }
  void add_throttle(sync_types::Duration d) { add(counters_->throttle, d); }
  void add_read_nanos(uint64_t n) { counters_->read.fetch_add(n, std::memory_order_relaxed); }
  void add_write_nanos(uint64_t n) { counters_->write.fetch_add(n, std::memory_order_relaxed); }
  void add_throttle_nanos(uint64_t n) {
    counters_->throttle.fetch_add(n, std::memory_order_relaxed);
  }

  // Read, write, throttle. The three are loaded one after another: not one consistent snapshot.
  std::array<sync_types::Duration, 3> totals() const;

  // `format_read_write_balance` of the totals.
  std::string format() const;

 private:
  struct Counters {
    std::atomic<uint64_t> read{0};
    std::atomic<uint64_t> write{0};
    std::atomic<uint64_t> throttle{0};
  };
  // A single duration of 2^64 ns (584 years) or more adds 2^64 - 1.
  static void add(std::atomic<uint64_t>& counter, sync_types::Duration d);

  std::shared_ptr<Counters> counters_;
};

}  // namespace quorva::common::format
