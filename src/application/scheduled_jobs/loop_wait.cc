#include "application/scheduled_jobs/loop_wait.h"

// g++ 12 misreads the coroutine frames' sized delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorva::application::scheduled_jobs {

runtime::Future<void> wait_for_invalidation(runtime::RuntimePtr rt, database::Database db,
                                            database::Token token) {
  bool failed = false;
  try {
    (void)co_await db.subscribe_and_wait_for_invalidation(std::move(token));
  } catch (const errors::Error&) {
    failed = true;
  }
  if (failed) co_await rt->wait(kFailedSubscriptionWait);
}

runtime::Future<void> wait_for_event(std::shared_ptr<runtime::AsyncEvent> event) {
  co_await event->wait();
}

runtime::Future<void> first_of_both(runtime::Future<void> a, runtime::Future<void> b) {
  (void)co_await runtime::first_of(std::move(a), std::move(b));
}

}  // namespace quorva::application::scheduled_jobs
