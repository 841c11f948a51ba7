#pragma once
// The concurrency limit of one kind of function in a deployment.
//
// A `Limiter` lets at most `total_permits` functions of its kind run at once; further callers
// queue first come, first served. A `RequestGuard` is one caller's place: it counts the caller
// as outstanding from the moment it starts waiting, holds the permit while the function runs,
// and gives both back when destroyed. Running and queued figures are published on every
// acquisition, every release and the first moment a timed wait has to queue, to the dispatch
// metrics and to the function execution log.
//
// A limiter must outlive every guard it hands out.
#include <atomic>
#include <cstddef>

#include "application/application_function_runner/function_execution_log.h"
#include "common/functions/udf_type.h"
#include "common/runtime/async_semaphore.h"
#include "common/runtime/runtime.h"

namespace quorva::application::application_function_runner {

class Limiter;

class RequestGuard {
 public:
  RequestGuard(RequestGuard&& other) noexcept : limiter_(other.limiter_), permit_(other.permit_) {
    other.limiter_ = nullptr;
    other.permit_ = false;
  }
  RequestGuard& operator=(RequestGuard&&) = delete;
  RequestGuard(const RequestGuard&) = delete;
  // Returns the permit (if held), leaves the outstanding count and publishes the figures.
  ~RequestGuard();

  bool holds_permit() const { return permit_; }

 private:
  friend class Limiter;
  explicit RequestGuard(Limiter& limiter) : limiter_(&limiter) {}

  Limiter* limiter_;
  bool permit_ = false;
};

class Limiter {
 public:
  // Publishes 0 running and 0 queued once.
  Limiter(runtime::RuntimePtr rt, FunctionExecutionLog function_log, ModuleEnvironment env,
          UdfType udf_type, size_t total_permits, runtime::Duration timeout);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Waits for a permit without a time limit (scheduled-job and cron runs).
  runtime::Future<RequestGuard> acquire_permit();
  // Waits for at most the limiter's time-out; then fails with RateLimited
  // "TooManyConcurrentRequests".
  runtime::Future<RequestGuard> acquire_permit_with_timeout();
  // Publishes the current running and queued figures.
  void report_metrics();

  size_t total_permits() const { return total_permits_; }
  size_t total_outstanding() const { return total_outstanding_.load(std::memory_order_acquire); }
  size_t available_permits() const { return semaphore_.available(); }
  UdfType udf_type() const { return udf_type_; }
  ModuleEnvironment env() const { return env_; }
  runtime::Duration timeout() const { return timeout_; }

 private:
  friend class RequestGuard;
  void release(RequestGuard& guard);
  void take_permit(RequestGuard& guard);

  runtime::RuntimePtr rt_;
  FunctionExecutionLog function_log_;
  runtime::AsyncSemaphore semaphore_;
  size_t total_permits_;
  std::atomic<size_t> total_outstanding_{0};
  runtime::Duration timeout_;
  UdfType udf_type_;
  ModuleEnvironment env_;
};

}  // namespace quorva::application::application_function_runner
