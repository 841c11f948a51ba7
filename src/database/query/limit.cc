#include "database/query/limit.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "common/knobs/knobs.h"
#include "database/query/filter.h"

namespace quorva::database::query::limit {

runtime::Future<StreamStep> Limit::next(Transaction& tx, std::optional<uint64_t> prefetch_hint) {
  if (rows_emitted >= limit) co_return StreamStep::end();
  const uint64_t remaining = limit - rows_emitted;
  const uint64_t hint =
      std::min(remaining, prefetch_hint.value_or(*common::knobs::DEFAULT_QUERY_PREFETCH));
  StreamStep step = co_await source.next(tx, hint);
  if (StreamStep::Produced* produced = step.as_produced();
      produced != nullptr && produced->item.has_value()) {
    ++rows_emitted;
  }
  co_return step;
}

}  // namespace quorva::database::query::limit
