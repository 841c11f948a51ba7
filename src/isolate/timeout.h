#pragma once
// A request's time budgets and the timer that enforces them.
//
// The user budget bounds the time the function spends running its own code: wall-clock time
// since the start minus the time spent paused. The system budget bounds the total time paused,
// that is waiting on host work for the request. When either runs out, the timer task (on the
// runtime, named "isolate_timeout") terminates the script through the execution handle with the
// isolate-level reason `UserTimeout` or `SystemTimeout`.
//
// The budget also owns the request's concurrency permit: every pause for host work gives it up
// (suspends it) and takes it back at high priority, under the budget, before script continues.
//
// Locking: the inner state has one mutex, locked on the worker thread and by the timer task; the
// timer never holds it while it terminates or waits, and nothing holds it together with the
// execution handle's lock.

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error/error.h"
#include "common/functions/udf_type.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "errors/error_metadata.h"
#include "isolate/concurrency_limiter.h"
#include "isolate/termination.h"

namespace quorva::isolate {

class PauseReason {
 public:
  enum class Kind : uint8_t { ConcurrencyPermitReacquire, UdfInitialize, LoadModule, DatabaseSyscall };
  static PauseReason concurrency_permit_reacquire() { return PauseReason(Kind::ConcurrencyPermitReacquire, {}); }
  static PauseReason udf_initialize() { return PauseReason(Kind::UdfInitialize, {}); }
  static PauseReason load_module() { return PauseReason(Kind::LoadModule, {}); }
  static PauseReason database_syscall(std::string name) {
    return PauseReason(Kind::DatabaseSyscall, std::move(name));
  }
  Kind kind() const { return kind_; }
  // "concurrency_permit_reacquire", "udf_initialize", "load_module", "database_syscall({})".
  std::string as_str() const;
  friend bool operator==(const PauseReason&, const PauseReason&) = default;

 private:
  PauseReason(Kind kind, std::string syscall) : kind_(kind), syscall_(std::move(syscall)) {}
  Kind kind_;
  std::string syscall_;
};

// The two limits of one environment kind.
struct TimeLimits {
  runtime::Duration user;
  runtime::Duration system;
};
// Queries and mutations: DATABASE_UDF_USER_TIMEOUT (1 s) and DATABASE_UDF_SYSTEM_TIMEOUT (15 s).
TimeLimits database_udf_limits();
// Actions and HTTP actions: V8_ACTION_USER_TIMEOUT (1800 s), V8_ACTION_SYSTEM_TIMEOUT (300 s).
TimeLimits action_limits();
// Schema, auth-config and definition evaluation: the query limits.
TimeLimits deploy_evaluation_limits();
// Module analysis: ISOLATE_ANALYZE_USER_TIMEOUT (4 s) and DATABASE_UDF_SYSTEM_TIMEOUT.
TimeLimits analyze_limits();

struct FunctionExecutionTime {
  runtime::Duration elapsed;
  runtime::Duration limit;
};

// The error that host work abandoned by a system timeout fails with: "Timed out" under
// BadRequest "SystemTimeoutError".
errors::Error system_timeout_error();

class Timeout;

// One pause of a request: ended (`unpause`) when dropped. Holds the suspended permit of a pause
// made with the permit released.
class PauseGuard {
 public:
  PauseGuard(Timeout& timeout, PauseReason reason);
  ~PauseGuard() { unpause(); }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

  // Ends the pause; does nothing when it has ended already.
  void unpause();
  const PauseReason& reason() const { return reason_; }
  bool paused() const { return end_signal_ != nullptr; }

  std::optional<SuspendedPermit> suspended_permit;

 private:
  friend class Timeout;
  friend class RegainedTimeout;
  void restart();

  Timeout& timeout_;
  PauseReason reason_;
  runtime::Instant start_;
  std::shared_ptr<runtime::AsyncEvent> end_signal_;
  // Set while the work of a release-permit wait takes its first step, the permit still held by
  // the budget: a nested call regains nothing then.
  bool first_poll_ = false;
};

// A paused budget taken back for a nested call run in the same isolate: its permit is held by
// the budget and its pause ended; dropping this suspends the permit again and restarts the pause
// with the same reason.
class RegainedTimeout {
 public:
  RegainedTimeout(RegainedTimeout&& o) noexcept : guard_(o.guard_) { o.guard_ = nullptr; }
  RegainedTimeout& operator=(RegainedTimeout&& o) noexcept {
    if (this != &o) {
      release();
      guard_ = o.guard_;
      o.guard_ = nullptr;
    }
    return *this;
  }
  RegainedTimeout(const RegainedTimeout&) = delete;
  RegainedTimeout& operator=(const RegainedTimeout&) = delete;
  ~RegainedTimeout() { release(); }

 private:
  friend class Timeout;
  explicit RegainedTimeout(PauseGuard& guard) : guard_(&guard) {}
  void release();
  PauseGuard* guard_;
};

class Timeout {
 public:
  // Creates the budget, running, and starts its timer task. Held by `unique_ptr`: pauses refer
  // to it.
  static std::unique_ptr<Timeout> create(runtime::RuntimePtr rt, ExecutionHandle handle,
                                         runtime::Duration max_user_time,
                                         runtime::Duration max_system_time,
                                         ConcurrencyPermit permit);
  ~Timeout();
  Timeout(const Timeout&) = delete;
  Timeout& operator=(const Timeout&) = delete;

  // Enters the paused state ("Overlapping calls to timeout.pause()" ends the process when it is
  // paused already); gives the instant and the signal that ends the pause.
  std::pair<runtime::Instant, std::shared_ptr<runtime::AsyncEvent>> pause_start(const PauseReason& reason);

  // Runs `op` unless the budget runs out first: then "Timed out". An operation that is complete
  // when the budget runs out still gives its output.
  template <typename T>
  runtime::Future<T> with_timeout(runtime::Future<T> op);
  // Completes once the timer task has ended.
  runtime::Future<void> wait_until_completed();
  bool completed() const { return completed_->is_set(); }

  // Host work as a pause with the permit released; the permit is taken back (high priority, under
  // the budget) before the result is returned. The work takes its first step first, with the
  // permit held: work done at that first step returns at once and never gives the permit up.
  // Fails with `system_timeout_error` when the budget runs out, "lost the permit" when the budget
  // holds none once the work has to wait; an error of the work itself comes back unchanged after
  // the permit was taken back.
  template <typename T>
  runtime::Future<T> with_release_permit(PauseReason reason, runtime::Future<T> op);
  // The same with work made from the pause's guard (which a nested call can regain).
  template <typename F>
  auto with_release_permit_regainable(PauseReason reason, F f)
      -> std::invoke_result_t<F, PauseGuard&>;

  // Takes a paused budget back for a nested call (see RegainedTimeout): "lost the suspended
  // permit" when the guard holds none; the permit wait is not bounded by the budget.
  runtime::Future<RegainedTimeout> regain(PauseGuard& guard);

  // The permit, or "lost the permit".
  static ConcurrencyPermit finish_with_permit(std::unique_ptr<Timeout> timeout);
  // The user time used (paused time excluded; a pause still running counts as user time),
  // recorded under the function's kind.
  static FunctionExecutionTime into_function_execution_time(std::unique_ptr<Timeout> timeout,
                                                            common::functions::UdfType kind);

  std::optional<ConcurrencyPermit>& permit() { return permit_; }
  runtime::Duration max_user_time() const { return inner_->max_user_time; }
  runtime::Duration max_system_time() const { return inner_->max_system_time; }
  const runtime::RuntimePtr& runtime() const { return inner_->rt; }

 private:
  friend class PauseGuard;
  friend class RegainedTimeout;

  enum class StateKind { Running, Paused, Finished };
  struct Inner {
    runtime::RuntimePtr rt;
    std::mutex mu;
    StateKind state = StateKind::Running;
    // While paused.
    std::optional<PauseReason> pause_reason;
    runtime::Instant pause_since{};
    std::shared_ptr<runtime::AsyncEvent> pause_end;
    runtime::Instant start{};
    runtime::Duration total_paused{};
    runtime::Duration max_user_time{};
    runtime::Duration max_system_time{};
    // By the pause reason's text form: (count, total).
    std::map<std::string, std::pair<uint64_t, runtime::Duration>> pause_breakdown;
  };
  Timeout() = default;
  static runtime::Future<void> timer_task(std::shared_ptr<Inner> inner, ExecutionHandle handle,
                                          std::shared_ptr<runtime::AsyncEvent> completed);
  void end_pause(PauseGuard& guard);

  // The outcome of racing an operation against the budget.
  template <typename T>
  using BoxedOf = std::conditional_t<std::is_void_v<T>, runtime::detail::Boxed<std::monostate>,
                                     runtime::detail::Boxed<T>>;
  template <typename T>
  struct Raced {
    std::optional<BoxedOf<T>> value;
    std::exception_ptr error;
    bool timed_out = false;
  };
  template <typename T>
  static runtime::Future<Raced<T>> race(std::shared_ptr<runtime::AsyncEvent> completed,
                                        runtime::Future<T> op);
  // What the first step of a release-permit wait's work showed.
  struct FirstPoll {
    bool finished = false;
    bool lost_permit = false;
  };
  template <typename T>
  static runtime::Future<BoxedOf<T>> marking_finished(std::shared_ptr<FirstPoll> poll,
                                                      runtime::Future<T> op);
  // Runs after the work's first step: gives the permit up unless the work is done (or a nested
  // call holds it), then waits for the budget to run out.
  runtime::Future<void> release_after_first_poll(std::shared_ptr<FirstPoll> poll,
                                                 PauseGuard* guard);
  template <typename T>
  runtime::Future<T> release_permit_impl(std::unique_ptr<PauseGuard> guard, runtime::Future<T> op);

  std::shared_ptr<Inner> inner_;
  std::shared_ptr<runtime::AsyncEvent> completed_;
  std::unique_ptr<runtime::SpawnHandle> task_;
  std::optional<ConcurrencyPermit> permit_;
};

// Starts a request on an isolate's handle: pushes a top-level context and creates the budget,
// the user limit capped by the isolate's `max_user_timeout` when that is shorter. Gives the
// context id and the budget.
std::pair<uint64_t, std::unique_ptr<Timeout>> start_request_on_handle(
    runtime::RuntimePtr rt, ExecutionHandle handle, ConcurrencyPermit permit,
    std::optional<runtime::Duration> max_user_timeout, TimeLimits limits);

// ---- Templates.

namespace timeout_detail {
template <typename T>
struct FutureValue;
template <typename T>
struct FutureValue<runtime::Future<T>> {
  using type = T;
};
}  // namespace timeout_detail

template <typename T>
runtime::Future<Timeout::Raced<T>> Timeout::race(std::shared_ptr<runtime::AsyncEvent> completed,
                                                 runtime::Future<T> op) {
  namespace asio = boost::asio;
  Raced<T> out;
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, op_result, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, runtime::detail::boxed(std::move(op)), asio::deferred),
          asio::co_spawn(ex, completed->wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)wait_error;
  // The operation is looked at first: finished, its output counts even if the budget ran out.
  if (op_result.value) {
    out.value.emplace(std::move(op_result));
  } else if (order[0] == 0) {
    out.error = op_error;
  } else {
    out.timed_out = true;
  }
  co_return out;
}

template <typename T>
runtime::Future<T> Timeout::with_timeout(runtime::Future<T> op) {
  Raced<T> r = co_await race(completed_, std::move(op));
  if (r.timed_out) throw errors::Error("Timed out");
  if (r.error) std::rethrow_exception(r.error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*r.value->value);
  }
}

template <typename T>
runtime::Future<T> Timeout::with_release_permit(PauseReason reason, runtime::Future<T> op) {
  auto guard = std::make_unique<PauseGuard>(*this, std::move(reason));
  return release_permit_impl<T>(std::move(guard), std::move(op));
}

template <typename F>
auto Timeout::with_release_permit_regainable(PauseReason reason, F f)
    -> std::invoke_result_t<F, PauseGuard&> {
  using T = typename timeout_detail::FutureValue<std::invoke_result_t<F, PauseGuard&>>::type;
  auto guard = std::make_unique<PauseGuard>(*this, std::move(reason));
  runtime::Future<T> op = f(*guard);
  return release_permit_impl<T>(std::move(guard), std::move(op));
}

template <typename T>
runtime::Future<Timeout::BoxedOf<T>> Timeout::marking_finished(std::shared_ptr<FirstPoll> poll,
                                                               runtime::Future<T> op) {
  std::optional<BoxedOf<T>> out;
  std::exception_ptr error;
  try {
    BoxedOf<T> value = co_await runtime::detail::boxed(std::move(op));
    out.emplace(std::move(value));
  } catch (...) {
    error = std::current_exception();
  }
  poll->finished = true;
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

template <typename T>
runtime::Future<T> Timeout::release_permit_impl(std::unique_ptr<PauseGuard> guard,
                                                runtime::Future<T> op) {
  namespace asio = boost::asio;
  auto poll = std::make_shared<FirstPoll>();
  guard->first_poll_ = true;
  // The work is started first: it runs up to its first wait before the second branch looks.
  auto ex = co_await asio::this_coro::executor;
  auto [order, op_error, op_result, wait_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, marking_finished<T>(poll, std::move(op)), asio::deferred),
          asio::co_spawn(ex, release_after_first_poll(poll, guard.get()), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)wait_error;
  guard->first_poll_ = false;
  if (poll->lost_permit) throw errors::Error("lost the permit");
  // The work is looked at first: finished, its output counts even if the budget ran out.
  if (!op_result.value && order[0] != 0) {
    // The pause ends and the suspended permit goes with the guard: the budget keeps none.
    guard.reset();
    throw system_timeout_error();
  }
  if (!guard->suspended_permit) {
    // Done at its first step: the permit was never given up.
    if (!permit_) throw errors::Error("lost the suspended permit");
    guard.reset();
  } else {
    SuspendedPermit suspended = std::move(*guard->suspended_permit);
    guard->suspended_permit.reset();
    guard.reset();
    Raced<ConcurrencyPermit> reacquired;
    {
      PauseGuard reacquire(*this, PauseReason::concurrency_permit_reacquire());
      reacquired = co_await race(completed_, std::move(suspended).acquire());
    }
    if (reacquired.timed_out) throw system_timeout_error();
    if (reacquired.error) std::rethrow_exception(reacquired.error);
    permit_.emplace(std::move(*reacquired.value->value));
  }
  if (!op_result.value) std::rethrow_exception(op_error);
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(*op_result.value);
  }
}

}  // namespace quorva::isolate
