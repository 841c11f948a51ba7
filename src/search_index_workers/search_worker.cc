#include "search_index_workers/search_worker.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <memory>
#include <vector>

#include "base/log/log.h"
#include "common/knobs/knobs.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::search_index_workers {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "search_index_workers";

// One source of the wait: once it completes it marks itself ready, then lets whatever else became
// ready in the same turn mark itself too before the group is ended.
runtime::Future<void> mark_when_done(runtime::RuntimePtr rt, std::function<runtime::Future<void>()> source,
                                     std::shared_ptr<std::array<bool, 3>> ready, size_t which,
                                     bool swallow_errors) {
  if (swallow_errors) {
    try {
      co_await source();
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      // A failed subscription ends the wait like an invalidation.
    }
  } else {
    co_await source();
  }
  (*ready)[which] = true;
  co_await rt->settle();
}
}  // namespace

runtime::Future<WakeReason> work_and_wait_for_changes(std::string_view name, runtime::RuntimePtr rt,
                                                      StepResult& result, WakeWait* wake,
                                                      runtime::Duration poll_interval) {
  auto ex = co_await asio::this_coro::executor;
  auto ready = std::make_shared<std::array<bool, 3>>();
  using Op = decltype(asio::co_spawn(ex, std::declval<runtime::Future<void>>(), asio::deferred));
  std::vector<Op> ops;
  if (result.wait_for_invalidation) {
    ops.push_back(asio::co_spawn(
        ex, mark_when_done(rt, result.wait_for_invalidation, ready, 0, true), asio::deferred));
  }
  if (wake != nullptr && *wake) {
    ops.push_back(asio::co_spawn(ex, mark_when_done(rt, *wake, ready, 1, false), asio::deferred));
  }
  ops.push_back(asio::co_spawn(
      ex,
      mark_when_done(
          rt, [rt, poll_interval] { return timeout_with_jitter(rt, poll_interval); }, ready, 2,
          false),
      asio::deferred));
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  if (!(*ready)[0] && !(*ready)[1] && !(*ready)[2]) {
    // Nothing finished: the wait itself was cancelled (the task is being aborted).
    for (const std::exception_ptr& e : errors) {
      if (e) std::rethrow_exception(e);
    }
  }
  if ((*ready)[0]) {
    log::debug(kTarget, "{} resuming after index subscription notification", name);
    co_return WakeReason::Invalidated;
  }
  if ((*ready)[1]) {
    log::debug(kTarget, "{} resuming after an index exceeded the soft size limit", name);
    co_return WakeReason::SoftLimit;
  }
  log::debug(kTarget, "{} starting background checks", name);
  co_return WakeReason::Poll;
}

SearchIndexWorker::SearchIndexWorker(Step step, std::optional<Subscribe> subscribe)
    : SearchIndexWorker(std::move(step), std::move(subscribe),
                        common::knobs::DATABASE_WORKERS_POLL_INTERVAL.get()) {}

SearchIndexWorker::SearchIndexWorker(Step step, std::optional<Subscribe> subscribe,
                                     runtime::Duration poll_interval)
    : step_(std::move(step)), subscribe_(std::move(subscribe)), poll_interval_(poll_interval) {}

runtime::Future<void> SearchIndexWorker::work_loop(std::string_view name, runtime::RuntimePtr rt,
                                                   sync_types::Backoff& backoff) {
  const std::string worker_name(name);
  std::optional<WakeWait> wake;
  if (subscribe_) wake.emplace((*subscribe_)());
  for (;;) {
    StepResult result = co_await step_();
    if (!result.built.empty()) {
      backoff.reset();
      continue;
    }
    (void)co_await work_and_wait_for_changes(worker_name, rt, result, wake ? &*wake : nullptr,
                                             poll_interval_);
    backoff.reset();
  }
}

}  // namespace quorva::search_index_workers
