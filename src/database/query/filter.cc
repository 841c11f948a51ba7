#include "database/query/filter.h"

// g++ 12 misreads the coroutine frame allocator of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "database/query/limit.h"

namespace quorva::database::query::filter {

namespace {
// The page size a filter asks its source for, whatever it was asked for itself: filters drop an
// unknown share of rows, so a caller's small hint would only mean more round trips.
constexpr uint64_t kFilterPrefetch = 100;
}  // namespace

runtime::Future<StreamStep> Filter::next(Transaction& tx,
                                         std::optional<uint64_t> /*prefetch_hint*/) {
  for (;;) {
    StreamStep step = co_await source.next(tx, kFilterPrefetch);
    StreamStep::Produced* produced = step.as_produced();
    if (produced == nullptr || !produced->item.has_value()) co_return step;
    if (expression.eval(produced->item->first.value).into_boolean()) co_return step;
  }
}

}  // namespace quorva::database::query::filter
