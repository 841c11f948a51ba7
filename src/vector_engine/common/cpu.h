#pragma once
// How many processors the vector engine may use, and the CPU budget that index building holds.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace quorva::brenix_common {

// The number of CPUs the engine assumes: BRENIX_NUM_CPUS when it is a decimal integer above 0
// (digits only, optionally after one "+"), read on every call; otherwise the number of logical
// processors the operating system reports.
size_t get_num_cpus();

// The number of CPUs clamped to [16, 128], computed once on first use: how many reusable
// per-search buffers the vector indexes' pools keep.
size_t pool_keep_limit();
// The same clamp for a given CPU count.
constexpr size_t pool_keep_limit_for(size_t cpus) {
  return cpus < 16 ? 16 : (cpus > 128 ? 128 : cpus);
}

// A counting semaphore whose slots CPU permits take.
class CpuBudget {
 public:
  explicit CpuBudget(uint32_t slots) : available_(slots) {}
  // Waits until `n` slots are free and takes them.
  void acquire(uint32_t n);
  // Takes `n` slots when they are free now.
  bool try_acquire(uint32_t n);
  void release(uint32_t n);
  uint32_t available() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint32_t available_;
};

// A grant of CPUs for one job. A permit may hold slots of a shared budget, which go back when the
// permit is destroyed; a permit without a budget stands for CPUs nobody else shares. Index
// building receives it as a shared handle and keeps it for its whole run, so the slots return when
// the last handle goes.
class CpuPermit {
 public:
  // A permit of `num_cpus` that shares nothing.
  static CpuPermit dummy(uint32_t num_cpus) { return CpuPermit(nullptr, 0, num_cpus); }
  // `slots` already taken from `budget`.
  CpuPermit(std::shared_ptr<CpuBudget> budget, uint32_t slots, uint32_t num_cpus)
      : budget_(std::move(budget)), slots_(slots), num_cpus_(num_cpus) {}
  CpuPermit(CpuPermit&& other) noexcept
      : budget_(std::move(other.budget_)), slots_(other.slots_), num_cpus_(other.num_cpus_) {
    other.slots_ = 0;
  }
  CpuPermit& operator=(CpuPermit&&) = delete;
  CpuPermit(const CpuPermit&) = delete;
  ~CpuPermit() { release(); }

  uint32_t num_cpus() const { return num_cpus_; }
  // Gives the slots back now (at most once).
  void release();

 private:
  std::shared_ptr<CpuBudget> budget_;
  uint32_t slots_;
  uint32_t num_cpus_;
};

}  // namespace quorva::brenix_common
