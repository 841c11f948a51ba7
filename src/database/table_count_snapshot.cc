// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "database/table_count_snapshot.h"

#include <limits>

#include "base/error/error.h"
#include "database/table_summary/table_summary.h"

namespace quorva::database {

std::optional<uint64_t> TableCountsSnapshot::count_now(const value::TabletId& tablet) const {
  if (summaries_) return summaries_->tablet_count(tablet);
  if (!counts_) return std::nullopt;
  const uint64_t* n = counts_->find(tablet);
  return n ? *n : 0;
}

runtime::Future<std::optional<uint64_t>> TableCountsSnapshot::count(value::TabletId tablet) const {
  co_return count_now(tablet);
}

uint64_t add_count_delta(uint64_t count, int64_t delta) {
  if (delta < 0) {
    // Negating the most negative delta would overflow: compare in unsigned space.
    const uint64_t down = static_cast<uint64_t>(-(delta + 1)) + 1;
    if (down > count) throw errors::Error("Count underflow");
    return count - down;
  }
  const uint64_t up = static_cast<uint64_t>(delta);
  if (up > std::numeric_limits<uint64_t>::max() - count) throw errors::Error("Count overflow");
  return count + up;
}

}  // namespace quorva::database
