#pragma once
// Runs blocking work (unpacking a downloaded archive, long file reads) on a thread of the
// process's blocking pool while the calling task awaits the result, so that the executor's threads
// never stall. The work runs inside the caller's logging span and error-tracking context; its value
// comes back to the caller, and a failure it throws is rethrown there unchanged.
//
// The pool's threads are started on first use and live as long as the process. Work waits in the
// pool's queue when every thread is busy; unlike `BoundedThreadPool` nothing is refused or expired.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/runtime/bounded_thread_pool.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

namespace blocking_detail {
// The process-wide pool of blocking threads.
boost::asio::thread_pool& blocking_pool();
}  // namespace blocking_detail

template <typename F>
Future<std::invoke_result_t<F&>> propagate_tracing_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = oneshot<pool_detail::Outcome<R>>();
  boost::asio::post(blocking_detail::blocking_pool(),
                    [f = std::move(f), tx = std::move(tx), span = log::current_span(),
                     hub = sentry::current_hub()]() mutable {
                      pool_detail::Outcome<R> out;
                      {
                        log::SpanGuard span_guard(span);
                        sentry::HubGuard hub_guard(hub);
                        try {
                          if constexpr (std::is_void_v<R>) {
                            f();
                            out.value.emplace();
                          } else {
                            out.value.emplace(f());
                          }
                        } catch (...) {
                          out.error = std::current_exception();
                        }
                      }
                      // The caller may be gone; its result is then discarded.
                      (void)tx.send(std::move(out));
                    });
  if constexpr (std::is_void_v<R>) {
    co_await pool_detail::await_outcome<R>(std::move(rx));
  } else {
    co_return co_await pool_detail::await_outcome<R>(std::move(rx));
  }
}

}  // namespace quorva::runtime
