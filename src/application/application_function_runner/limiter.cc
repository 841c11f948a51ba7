#include "application/application_function_runner/limiter.h"

#include <fmt/format.h>

#include <optional>

#include "base/error/panic.h"
#include "common/tracing/span.h"
#include "errors/error_chain.h"
#include "errors/error_metadata.h"

namespace quorva::application::application_function_runner {

RequestGuard::~RequestGuard() {
  if (limiter_ != nullptr) limiter_->release(*this);
}

Limiter::Limiter(runtime::RuntimePtr rt, FunctionExecutionLog function_log, ModuleEnvironment env,
                 UdfType udf_type, size_t total_permits, runtime::Duration timeout)
    : rt_(std::move(rt)),
      function_log_(std::move(function_log)),
      semaphore_(total_permits),
      total_permits_(total_permits),
      timeout_(timeout),
      udf_type_(udf_type),
      env_(env) {
  report_metrics();
}

void Limiter::report_metrics() {
  const size_t available = semaphore_.available();
  const size_t running = total_permits_ - std::min(available, total_permits_);
  size_t queued = 0;
  // While a permit is free nobody is really queued, whatever the counter says this instant.
  if (semaphore_.available() == 0) {
    const size_t outstanding = total_outstanding_.load(std::memory_order_acquire);
    queued = outstanding > running ? outstanding - running : 0;
  }
  metrics::log_outstanding_functions(running, env_, udf_type_, OutstandingState::Running);
  metrics::log_outstanding_functions(queued, env_, udf_type_, OutstandingState::Queued);
  function_log_.log_outstanding_functions(running, env_, udf_type_, false);
  function_log_.log_outstanding_functions(queued, env_, udf_type_, true);
}

void Limiter::take_permit(RequestGuard& guard) {
  if (guard.permit_) QUORVA_PANIC("Called `acquire_permit` more than once");
  guard.permit_ = true;
}

void Limiter::release(RequestGuard& guard) {
  if (guard.permit_) {
    guard.permit_ = false;
    semaphore_.release();
  }
  total_outstanding_.fetch_sub(1, std::memory_order_acq_rel);
  report_metrics();
}

runtime::Future<RequestGuard> Limiter::acquire_permit() {
  total_outstanding_.fetch_add(1, std::memory_order_acq_rel);
  RequestGuard guard(*this);
  auto timer = metrics::function_waiter_timer(udf_type_);
  co_await semaphore_.acquire();
  take_permit(guard);
  timer.finish();
  report_metrics();
  co_return guard;
}

runtime::Future<RequestGuard> Limiter::acquire_permit_with_timeout() {
  auto span = common::tracing::Span::enter_with_local_parent(
      "application::application_function_runner::Limiter<_>::acquire_permit_with_timeout::{{"
      "closure}}");
  total_outstanding_.fetch_add(1, std::memory_order_acq_rel);
  RequestGuard guard(*this);
  std::optional<quorva::metrics::StatusTimer> timer(metrics::function_waiter_timer(udf_type_));
  bool acquired = semaphore_.try_acquire();
  if (!acquired) {
    // The caller has to queue: publish that once, then wait for the rest of the time-out. The
    // permit is checked before the deadline, so one freed at the deadline is still taken.
    report_metrics();
    acquired = co_await semaphore_.acquire_for(*rt_, timeout_);
  }
  if (acquired) {
    take_permit(guard);
    timer->finish();
    report_metrics();
    co_return guard;
  }
  timer.reset();  // records the time waited, with status "error"
  metrics::log_function_wait_timeout(env_, udf_type_);
  throw errors::into_error(errors::ErrorMetadata::rate_limited(
      errors::ErrorText("TooManyConcurrentRequests"),
      errors::ErrorText(fmt::format("Too many concurrent requests. Your backend is limited to {} "
                                    "concurrent {}s. {}",
                                    total_permits_, common::functions::snake_case_name(udf_type_),
                                    "If you need more resources, please contact support."))));
}

}  // namespace quorva::application::application_function_runner
