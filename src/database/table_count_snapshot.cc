// g++ 12 misreads the frame allocation of asio coroutines as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "database/table_count_snapshot.h"

namespace quorva::database {

std::optional<uint64_t> TableCountsSnapshot::count_now(const value::TabletId& tablet) const {
  if (!counts_) return std::nullopt;
  const uint64_t* n = counts_->find(tablet);
  return n ? *n : 0;
}

runtime::Future<std::optional<uint64_t>> TableCountsSnapshot::count(value::TabletId tablet) const {
  co_return count_now(tablet);
}

}  // namespace quorva::database
