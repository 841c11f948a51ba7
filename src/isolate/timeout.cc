#include "isolate/timeout.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "common/knobs/knobs.h"
#include "isolate/metrics.h"

namespace quorva::isolate {

namespace knobs = common::knobs;
using runtime::Duration;
using runtime::Future;
using runtime::Instant;

namespace {

constexpr std::string_view kTarget = "isolate::timeout";

Duration since(Instant now, Instant earlier) { return now > earlier ? now - earlier : Duration::zero(); }

Instant add_saturating(Instant at, Duration d) {
  if (d > Instant::max() - at) return Instant::max();
  return at + d;
}

Duration knob_duration(std::chrono::seconds s) {
  return std::chrono::duration_cast<Duration>(
      std::min(s, std::chrono::duration_cast<std::chrono::seconds>(Duration::max())));
}

// Sets the event when the timer task ends, however it ends.
struct SetOnExit {
  std::shared_ptr<runtime::AsyncEvent> event;
  ~SetOnExit() { event->set(); }
};

}  // namespace

std::string PauseReason::as_str() const {
  switch (kind_) {
    case Kind::ConcurrencyPermitReacquire:
      return "concurrency_permit_reacquire";
    case Kind::UdfInitialize:
      return "udf_initialize";
    case Kind::LoadModule:
      return "load_module";
    case Kind::DatabaseSyscall:
      return fmt::format("database_syscall({})", syscall_);
  }
  return "";
}

TimeLimits database_udf_limits() {
  return {knob_duration(knobs::DATABASE_UDF_USER_TIMEOUT.get()),
          knob_duration(knobs::DATABASE_UDF_SYSTEM_TIMEOUT.get())};
}
TimeLimits action_limits() {
  return {knob_duration(knobs::V8_ACTION_USER_TIMEOUT.get()),
          knob_duration(knobs::V8_ACTION_SYSTEM_TIMEOUT.get())};
}
TimeLimits deploy_evaluation_limits() { return database_udf_limits(); }
TimeLimits analyze_limits() {
  return {knob_duration(knobs::ISOLATE_ANALYZE_USER_TIMEOUT.get()),
          knob_duration(knobs::DATABASE_UDF_SYSTEM_TIMEOUT.get())};
}

errors::Error system_timeout_error() {
  return errors::Error("Timed out")
      .context(errors::ErrorMetadata::bad_request(
          "SystemTimeoutError", "Your request timed out performing too many system operations."));
}

// ---- PauseGuard

PauseGuard::PauseGuard(Timeout& timeout, PauseReason reason)
    : timeout_(timeout), reason_(std::move(reason)) {
  auto [start, end] = timeout_.pause_start(reason_);
  start_ = start;
  end_signal_ = std::move(end);
}

void PauseGuard::unpause() {
  if (!end_signal_) return;
  timeout_.end_pause(*this);
}

void PauseGuard::restart() {
  auto [start, end] = timeout_.pause_start(reason_);
  start_ = start;
  end_signal_ = std::move(end);
}

void RegainedTimeout::release() {
  if (guard_ == nullptr) return;
  Timeout& t = guard_->timeout_;
  if (t.permit_) {
    guard_->suspended_permit.emplace(std::move(*t.permit_).suspend());
    t.permit_.reset();
  }
  guard_->restart();
  guard_ = nullptr;
}

// ---- Timeout

std::unique_ptr<Timeout> Timeout::create(runtime::RuntimePtr rt, ExecutionHandle handle,
                                         Duration max_user_time, Duration max_system_time,
                                         ConcurrencyPermit permit) {
  std::unique_ptr<Timeout> t(new Timeout());
  t->inner_ = std::make_shared<Inner>();
  t->inner_->rt = rt;
  t->inner_->start = rt->monotonic_now();
  t->inner_->max_user_time = max_user_time;
  t->inner_->max_system_time = max_system_time;
  t->completed_ = runtime::AsyncEvent::make();
  t->task_ = rt->spawn("isolate_timeout", timer_task(t->inner_, std::move(handle), t->completed_));
  t->permit_.emplace(std::move(permit));
  return t;
}

Timeout::~Timeout() {
  bool stop = false;
  {
    std::lock_guard lock(inner_->mu);
    if (inner_->state != StateKind::Finished) {
      inner_->state = StateKind::Finished;
      inner_->pause_reason.reset();
      inner_->pause_end.reset();
      stop = true;
    }
  }
  if (stop && task_) task_->shutdown();
}

Future<void> Timeout::timer_task(std::shared_ptr<Inner> inner, ExecutionHandle handle,
                                 std::shared_ptr<runtime::AsyncEvent> completed) {
  SetOnExit on_exit{std::move(completed)};
  runtime::RuntimePtr rt = inner->rt;
  const Duration max_user_time = inner->max_user_time;
  for (;;) {
    std::optional<TerminationReason> terminate;
    std::optional<Duration> sleep;
    std::shared_ptr<runtime::AsyncEvent> pause_end;
    {
      std::lock_guard lock(inner->mu);
      Instant now = rt->monotonic_now();
      switch (inner->state) {
        case StateKind::Finished:
          co_return;
        case StateKind::Running: {
          Instant deadline = add_saturating(add_saturating(inner->start, max_user_time), inner->total_paused);
          if (now >= deadline) {
            log_user_timeout();
            terminate.emplace(TerminationReason::user_timeout(max_user_time));
          } else {
            sleep = deadline - now;
          }
          break;
        }
        case StateKind::Paused: {
          Duration current = since(now, inner->pause_since);
          Duration used = inner->total_paused + current;
          if (used >= inner->max_system_time) {
            log_system_timeout();
            std::vector<std::pair<std::string, std::pair<uint64_t, Duration>>> entries(
                inner->pause_breakdown.begin(), inner->pause_breakdown.end());
            std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
              return a.second.second > b.second.second;
            });
            std::vector<std::string> parts;
            for (const auto& [name, stats] : entries) {
              parts.push_back(fmt::format("{}={}({})", name, stats.first,
                                          runtime::format_duration_short(stats.second)));
            }
            log::warn(kTarget, "SystemTimeout: pause breakdown: {} ({}). Final pause {} ({})",
                      fmt::join(parts, ", "), runtime::format_duration_short(used),
                      inner->pause_reason ? inner->pause_reason->as_str() : std::string(),
                      runtime::format_duration_short(current));
            terminate.emplace(TerminationReason::system_timeout(inner->max_system_time));
          } else {
            sleep = inner->max_system_time - used;
            pause_end = inner->pause_end;
          }
          break;
        }
      }
    }
    if (terminate) {
      handle.terminate(std::move(*terminate));
      co_return;
    }
    if (pause_end) {
      co_await runtime::first_of(rt->wait(*sleep), pause_end->wait());
    } else {
      co_await rt->wait(*sleep);
    }
  }
}

std::pair<Instant, std::shared_ptr<runtime::AsyncEvent>> Timeout::pause_start(const PauseReason& reason) {
  auto end = runtime::AsyncEvent::make();
  std::lock_guard lock(inner_->mu);
  QUORVA_CHECK(inner_->state == StateKind::Running, "Overlapping calls to timeout.pause()");
  Instant now = inner_->rt->monotonic_now();
  inner_->state = StateKind::Paused;
  inner_->pause_reason = reason;
  inner_->pause_since = now;
  inner_->pause_end = end;
  return {now, end};
}

void Timeout::end_pause(PauseGuard& guard) {
  std::shared_ptr<runtime::AsyncEvent> end = std::move(guard.end_signal_);
  {
    std::lock_guard lock(inner_->mu);
    // A budget being dropped has already discarded its pause.
    if (inner_->state != StateKind::Finished) {
      QUORVA_CHECK(inner_->state == StateKind::Paused, "unpause of a timeout that is not paused");
      Duration d = since(inner_->rt->monotonic_now(), guard.start_);
      inner_->total_paused += d;
      auto& entry = inner_->pause_breakdown[guard.reason_.as_str()];
      entry.first += 1;
      entry.second += d;
      inner_->state = StateKind::Running;
      inner_->pause_reason.reset();
      inner_->pause_end.reset();
    }
  }
  end->set();
}

Future<void> Timeout::wait_until_completed() {
  std::shared_ptr<runtime::AsyncEvent> completed = completed_;
  co_await completed->wait();
}

Future<void> Timeout::release_after_first_poll(std::shared_ptr<FirstPoll> poll, PauseGuard* guard) {
  guard->first_poll_ = false;
  // A guard that is not paused belongs to a nested call that regained the permit during the
  // first step: it suspends the permit again itself when it ends.
  if (!poll->finished && guard->paused() && !guard->suspended_permit) {
    if (!permit_) {
      poll->lost_permit = true;
      co_return;
    }
    guard->suspended_permit.emplace(std::move(*permit_).suspend());
    permit_.reset();
  }
  std::shared_ptr<runtime::AsyncEvent> completed = completed_;
  co_await completed->wait();
}

Future<RegainedTimeout> Timeout::regain(PauseGuard& guard) {
  if (!guard.suspended_permit && guard.first_poll_ && permit_) {
    // The caller's work is still in its first step and has not given the permit up.
    guard.unpause();
    co_return RegainedTimeout(guard);
  }
  if (!guard.suspended_permit) throw errors::Error("lost the suspended permit");
  SuspendedPermit suspended = std::move(*guard.suspended_permit);
  guard.suspended_permit.reset();
  ConcurrencyPermit permit = co_await std::move(suspended).acquire();
  permit_.emplace(std::move(permit));
  guard.unpause();
  co_return RegainedTimeout(guard);
}

ConcurrencyPermit Timeout::finish_with_permit(std::unique_ptr<Timeout> timeout) {
  if (!timeout->permit_) throw errors::Error("lost the permit");
  ConcurrencyPermit permit = std::move(*timeout->permit_);
  timeout->permit_.reset();
  return permit;
}

FunctionExecutionTime Timeout::into_function_execution_time(std::unique_ptr<Timeout> timeout,
                                                            common::functions::UdfType kind) {
  FunctionExecutionTime out;
  {
    std::lock_guard lock(timeout->inner_->mu);
    Duration wall = since(timeout->inner_->rt->monotonic_now(), timeout->inner_->start);
    out.elapsed = wall > timeout->inner_->total_paused ? wall - timeout->inner_->total_paused
                                                        : Duration::zero();
    out.limit = timeout->inner_->max_user_time;
  }
  log_user_function_execution_time(kind, out.elapsed);
  return out;
}

std::pair<uint64_t, std::unique_ptr<Timeout>> start_request_on_handle(
    runtime::RuntimePtr rt, ExecutionHandle handle, ConcurrencyPermit permit,
    std::optional<Duration> max_user_timeout, TimeLimits limits) {
  uint64_t context_id = handle.push_context(/*nested=*/false);
  Duration user = limits.user;
  if (max_user_timeout && *max_user_timeout < user) user = *max_user_timeout;
  auto timeout = Timeout::create(std::move(rt), std::move(handle), user, limits.system, std::move(permit));
  return {context_id, std::move(timeout)};
}

}  // namespace quorva::isolate
