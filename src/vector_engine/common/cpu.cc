#include "vector_engine/common/cpu.h"

#include <cstdlib>
#include <limits>
#include <string_view>
#include <thread>

namespace quorva::brenix_common {

namespace {

size_t os_cpus() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Digits only, optionally after one "+"; above 0 and within a machine word.
std::optional<size_t> parse_cpus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const size_t digit = static_cast<size_t>(c - '0');
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

size_t get_num_cpus() {
  if (const char* env = std::getenv("BRENIX_NUM_CPUS")) {
    if (auto n = parse_cpus(env)) return *n;
  }
  return os_cpus();
}

size_t pool_keep_limit() {
  static const size_t limit = pool_keep_limit_for(get_num_cpus());
  return limit;
}

void CpuBudget::acquire(uint32_t n) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return available_ >= n; });
  available_ -= n;
}

bool CpuBudget::try_acquire(uint32_t n) {
  std::lock_guard lock(mutex_);
  if (available_ < n) return false;
  available_ -= n;
  return true;
}

void CpuBudget::release(uint32_t n) {
  {
    std::lock_guard lock(mutex_);
    available_ += n;
  }
  cv_.notify_all();
}

uint32_t CpuBudget::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

void CpuPermit::release() {
  if (budget_ && slots_ > 0) budget_->release(slots_);
  slots_ = 0;
  budget_.reset();
}

}  // namespace quorva::brenix_common
