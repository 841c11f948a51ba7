#include "common/fmt/read_write_balance.h"

#include <limits>

#include "common/fmt/format.h"

namespace quorva::common::format {

void ReadWriteBalance::add(std::atomic<uint64_t>& counter, sync_types::Duration d) {
  counter.fetch_add(d.as_nanos_u64().value_or(std::numeric_limits<uint64_t>::max()),
                    std::memory_order_relaxed);
}

std::array<sync_types::Duration, 3> ReadWriteBalance::totals() const {
  return {sync_types::Duration::from_nanos(counters_->read.load(std::memory_order_relaxed)),
          sync_types::Duration::from_nanos(counters_->write.load(std::memory_order_relaxed)),
          sync_types::Duration::from_nanos(counters_->throttle.load(std::memory_order_relaxed))};
}

std::string ReadWriteBalance::format() const {
  auto [read, write, throttle] = totals();
  return format_read_write_balance(read, write, throttle);
}

}  // namespace quorva::common::format
