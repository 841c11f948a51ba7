#include "database/query/filter.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <utility>

#include "database/query/limit.h"

namespace quorva::database::query::filter {

namespace {
// The smallest page a filter asks its source for: filters drop an unknown share of rows, so a
// caller's small hint (or none) would only mean more round trips. A larger hint is passed on,
// since a caller that asks for many rows likely reads that many.
constexpr uint64_t kFilterPrefetch = 100;
}  // namespace

uint64_t filter_prefetch(std::optional<uint64_t> prefetch_hint) {
  return std::max(prefetch_hint.value_or(kFilterPrefetch), kFilterPrefetch);
}

runtime::Future<StreamStep> Filter::next(Transaction& tx, std::optional<uint64_t> prefetch_hint) {
  const uint64_t hint = filter_prefetch(prefetch_hint);
  for (;;) {
    StreamStep step = co_await source.next(tx, hint);
    StreamStep::Produced* produced = step.as_produced();
    if (produced == nullptr || !produced->item.has_value()) co_return step;
    if (expression.eval(produced->item->first.value).into_boolean()) co_return step;
  }
}

}  // namespace quorva::database::query::filter
