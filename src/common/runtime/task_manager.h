#pragma once
// Named tasks and task monitors.
//
// Every task on the executor carries a static name (task_names.h). The name selects a task
// monitor: cumulative figures shared by all tasks of that name, published by one collector in the
// metrics registry with the label `task`. A task runs on its own strand, wrapped in a
// `TaskExecutor` that, around every resumption of the coroutine, makes the spawner's logging span
// and error-tracking context current and measures the resumption for the monitor.
//
// Three ways to start a named task: `Runtime::spawn` / `spawn_background` (runtime.h, returning a
// `SpawnHandle`), and `executor_spawn` here (returning a `JoinHandle<T>`, which does not abort the
// task when dropped).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

// The error-tracking context carried into tasks and threads is the error tracker's current hub
// (base/sentry/client.h): captured with `sentry::current_hub()` where work is spawned and entered
// with `sentry::HubGuard` around every resumption.
using ErrorContext = std::shared_ptr<sentry::Hub>;

// ---------------------------------------------------------------------------------------------
// Task monitors.

// A snapshot of one monitor's figures. Durations in seconds.
struct TaskMetrics {
  uint64_t instrumented_count = 0;
  uint64_t dropped_count = 0;
  uint64_t first_poll_count = 0;
  double total_first_poll_delay = 0;
  uint64_t total_idled_count = 0;
  double total_idle_duration = 0;
  uint64_t total_scheduled_count = 0;
  double total_scheduled_duration = 0;
  uint64_t total_poll_count = 0;
  double total_poll_duration = 0;
  uint64_t total_fast_poll_count = 0;
  double total_fast_poll_duration = 0;
  uint64_t total_slow_poll_count = 0;
  double total_slow_poll_duration = 0;
  uint64_t total_short_delay_count = 0;
  double total_short_delay_duration = 0;
  uint64_t total_long_delay_count = 0;
  double total_long_delay_duration = 0;
};

// Shared cumulative figures of all tasks of one name. Copies share the figures. Updated with
// atomics from whichever worker runs a task.
class TaskMonitor {
 public:
  static constexpr std::chrono::nanoseconds kSlowPollThreshold = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds kLongDelayThreshold = std::chrono::microseconds(50);

  TaskMonitor();
  TaskMetrics cumulative() const;

  // Measurement entry points (used by the task executor).
  void on_instrumented() const;
  void on_dropped() const;
  void on_first_poll(std::chrono::nanoseconds delay) const;
  void on_idle(std::chrono::nanoseconds idle) const;
  void on_scheduled(std::chrono::nanoseconds delay) const;
  void on_poll(std::chrono::nanoseconds took) const;

  bool operator==(const TaskMonitor& o) const { return figures_ == o.figures_; }

 private:
  struct Figures;
  std::shared_ptr<Figures> figures_;
};

// The map from task name to monitor. Names are static text; an entry is never removed.
class TaskManager {
 public:
  // The name's monitor, created (and added to the task collector) on first use. Call with the
  // global lock held (`task_monitor()` does this).
  TaskMonitor get(TaskName name);
  // Every monitor, for the collector.
  std::vector<std::pair<std::string_view, TaskMonitor>> monitors() const;

 private:
  std::vector<std::pair<std::string_view, TaskMonitor>> monitors_;  // few entries, looked up by content
};

// The process-wide manager's monitor for `name` (locks the manager for the look-up only). The
// first use builds the manager and registers the task collector in the metrics registry.
TaskMonitor task_monitor(TaskName name);
// A snapshot of every monitor's figures, by name (what the collector publishes).
std::vector<std::pair<std::string, TaskMetrics>> collect_task_metrics();

// ---------------------------------------------------------------------------------------------
// The per-task context and the executor that applies it around every resumption.

struct TaskContext {
  TaskName name;
  TaskMonitor monitor;
  log::SpanRef span;
  ErrorContext error_context;
  // The executor tasks spawned from inside this one go to (the io_context's, not the strand).
  asio::any_io_executor base;
  std::chrono::steady_clock::time_point instrumented_at;
  std::atomic<int64_t> last_poll_end_ns{-1};
  std::atomic<bool> first_polled{false};
  // Set when the task should take the spawner's span and context (monitor-only wrapping does not).
  bool carry_context = true;
  // Units of cooperative budget left in the current resumption (refilled at each resumption).
  int budget = 0;
};

// Units of cooperative budget a task gets per resumption.
inline constexpr int kCoopBudget = 128;

// The task context of the resumption running on this thread, or null.
TaskContext* current_task();

namespace detail {
// Runs one resumption of a task inside its span and error-tracking context and measures it.
class PollScope {
 public:
  PollScope(TaskContext& ctx, std::chrono::steady_clock::time_point woken);
  ~PollScope();
  PollScope(const PollScope&) = delete;
  PollScope& operator=(const PollScope&) = delete;

 private:
  TaskContext* ctx_;
  TaskContext* previous_;
  bool measuring_;
  std::chrono::steady_clock::time_point start_;
  std::optional<log::SpanGuard> span_;
  std::optional<sentry::HubGuard> error_;
};
}  // namespace detail

// An executor that runs everything through a strand, wrapped by `PollScope`.
class TaskExecutor {
 public:
  using Inner = asio::strand<asio::any_io_executor>;
  TaskExecutor(Inner inner, std::shared_ptr<TaskContext> ctx) noexcept
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  TaskExecutor(const TaskExecutor&) noexcept = default;
  TaskExecutor(TaskExecutor&&) noexcept = default;
  TaskExecutor& operator=(const TaskExecutor&) noexcept = default;
  TaskExecutor& operator=(TaskExecutor&&) noexcept = default;

  const Inner& inner() const { return inner_; }
  const std::shared_ptr<TaskContext>& context() const { return ctx_; }

  template <typename Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <typename Property>
  auto require(const Property& p) const noexcept
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>, Inner>,
                          TaskExecutor> {
    return TaskExecutor(asio::require(inner_, p), ctx_);
  }
  template <typename Property>
  auto prefer(const Property& p) const noexcept
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>, Inner>,
                          TaskExecutor> {
    return TaskExecutor(asio::prefer(inner_, p), ctx_);
  }

  template <typename F>
  void execute(F&& f) const {
    auto woken = std::chrono::steady_clock::now();
    inner_.execute([ctx = ctx_, fn = std::forward<F>(f), woken]() mutable {
      detail::PollScope scope(*ctx, woken);
      std::move(fn)();
    });
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  std::shared_ptr<TaskContext> ctx_;
};

// The io_context-level executor under `ex` (strips our task wrapping and strands), so that a new
// task gets a strand of its own.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

// A fresh context for a task named `name`: counts it as instrumented now and captures the
// caller's logging span and error-tracking context.
std::shared_ptr<TaskContext> make_task_context(TaskName name, asio::any_io_executor base);

// ---------------------------------------------------------------------------------------------
// Task state shared between a running task and its join handle.

namespace detail {

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What a task's join handle and its runner share, whatever the task's value type.
struct TaskSharedBase : std::enable_shared_from_this<TaskSharedBase> {
  explicit TaskSharedBase(TaskExecutor ex);
  virtual ~TaskSharedBase();

  TaskExecutor executor;
  std::mutex mu;
  bool finished = false;
  bool abort_requested = false;
  bool canceled = false;
  std::exception_ptr error;
  std::shared_ptr<AsyncEvent> done = AsyncEvent::make();
  asio::cancellation_signal signal;  // emitted only on the task's strand
  // Called once the outcome is stored (by join sets, to learn the completion order).
  std::function<void()> on_done;

  // Asks the task to stop at its current or next suspension point.
  void abort();
};

template <typename T>
struct TaskShared : TaskSharedBase {
  using TaskSharedBase::TaskSharedBase;
  std::optional<Stored<T>> value;
};

// Spawns `body` (a `run_task` coroutine over `shared`) on the task's executor, with the completion
// that marks the task done. Not a template: every task type shares one instance of the spawning
// machinery, compiled once here rather than in every source that starts a task.
void spawn_task_body(const std::shared_ptr<TaskSharedBase>& shared, asio::awaitable<void> body);

// The executor of a new task named `name`: a strand of its own over `base`, with a fresh context.
TaskExecutor new_task_executor(const asio::any_io_executor& base, TaskName name);

// Wraps the user's future so that its outcome lands in `shared` (never escapes to co_spawn).
template <typename T>
asio::awaitable<void> run_task(std::shared_ptr<TaskShared<T>> shared, asio::awaitable<T> future) {
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(future);
      value.emplace();
    } else {
      value.emplace(co_await std::move(future));
    }
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard lock(shared->mu);
    shared->finished = true;
    if (value) {
      shared->value = std::move(value);
    } else if (shared->abort_requested) {
      // Whatever the task threw on its way out after being asked to stop counts as cancelled.
      shared->canceled = true;
    } else {
      shared->error = error;
    }
  }
}

// Starts `future` as a named task on its own strand over `base`.
template <typename T>
std::shared_ptr<TaskShared<T>> start_task(const asio::any_io_executor& base, TaskName name,
                                          asio::awaitable<T> future, std::function<void()> on_done = {}) {
  auto shared = std::make_shared<TaskShared<T>>(new_task_executor(base, name));
  shared->on_done = std::move(on_done);
  spawn_task_body(shared, run_task<T>(shared, std::move(future)));
  return shared;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The executor's join handle of a task started by `executor_spawn`. Dropping it lets the task run
// on; `abort` must be asked for.
template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::TaskShared<T>> s) : s_(std::move(s)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's value; rethrows what the task threw; throws `JoinError::Canceled` (as the root of
  // an `Error`) when the task was aborted before finishing. Await once.
  asio::awaitable<T> join() {
    co_await s_->done->wait();
    std::unique_lock lock(s_->mu);
    if (s_->canceled) throw JoinError::canceled().to_error();
    if (s_->error) std::rethrow_exception(s_->error);
    if constexpr (std::is_void_v<T>) {
      co_return;
    } else {
      T v = std::move(*s_->value);
      co_return v;
    }
  }
  void abort() const { s_->abort(); }
  bool is_finished() const { return s_->done->is_set(); }
  const std::shared_ptr<detail::TaskShared<T>>& shared() const { return s_; }

 private:
  std::shared_ptr<detail::TaskShared<T>> s_;
};

// Starts `future` as a named task on `ex`'s executor (a strand of its own). The task is wrapped
// with the name's monitor, the caller's logging span and error-tracking context.
template <typename T>
JoinHandle<T> executor_spawn(const asio::any_io_executor& ex, TaskName name, asio::awaitable<T> future) {
  return JoinHandle<T>(detail::start_task<T>(base_executor(ex), name, std::move(future)));
}
// The same on the executor of the calling task; calling it outside a task is a broken invariant.
template <typename T>
JoinHandle<T> executor_spawn(TaskName name, asio::awaitable<T> future) {
  TaskContext* cur = current_task();
  QUORVA_CHECK(cur != nullptr, "executor_spawn called outside an executor task");
  return executor_spawn<T>(cur->base, name, std::move(future));
}

// The `SpawnHandle` of a task started by `Runtime::spawn`. A task that throws (other than as the
// result of being stopped) has failed in a way nobody can observe: that ends the process, as a
// panic does.
class ExecutorSpawnHandle final : public SpawnHandle {
 public:
  explicit ExecutorSpawnHandle(std::shared_ptr<detail::TaskShared<void>> s) : s_(std::move(s)) {}
  ~ExecutorSpawnHandle() override;
  void shutdown() override;
  Future<void> join() override;
  bool is_finished() const override;
  void detach() override;

 private:
  std::shared_ptr<detail::TaskShared<void>> s_;
  bool joined_ = false;
};

// Starts a named task for `Runtime::spawn` on `base` and returns its handle.
std::unique_ptr<SpawnHandle> spawn_named(const asio::any_io_executor& base, TaskName name, Future<void> future);

// Measures `future` under `name`'s monitor only (no span, no error-tracking context, nothing
// spawned apart): it runs on a strand over the caller's executor while the caller waits.
template <typename T>
asio::awaitable<T> instrument(TaskName name, asio::awaitable<T> future) {
  auto caller = co_await asio::this_coro::executor;
  auto ctx = make_task_context(name, base_executor(caller));
  ctx->carry_context = false;
  TaskExecutor ex(asio::make_strand(caller), ctx);
  struct Dropped {
    std::shared_ptr<TaskContext> c;
    ~Dropped() { c->monitor.on_dropped(); }
  } dropped{ctx};
  co_return co_await asio::co_spawn(ex, std::move(future), asio::use_awaitable);
}

}  // namespace quorva::runtime
