#pragma once
// Two waits run at once on the calling task's executor, as one.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <utility>

#include "common/runtime/runtime.h"

namespace quorva::runtime {

// Both values once both have finished. The first failure ends the wait: the other is cancelled
// (it ends at its next cancellable wait) and the failure is thrown.
template <typename A, typename B>
Future<std::pair<A, B>> try_join_both(Future<A> a, Future<B> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, a_error, a_value, b_error, b_value] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::boxed(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::boxed(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::deferred);
  std::exception_ptr first = order[0] == 0 ? a_error : b_error;
  std::exception_ptr second = order[0] == 0 ? b_error : a_error;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
  co_return std::pair<A, B>(std::move(*a_value.value), std::move(*b_value.value));
}

}  // namespace quorva::runtime
