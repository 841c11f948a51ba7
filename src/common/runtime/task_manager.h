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

namespace boost::asio {
class io_context;
}  // namespace boost::asio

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
  TaskContext() = default;
  // A context with `monitor` from the start (a default one would build a monitor of its own).
  TaskContext(TaskName name, TaskMonitor monitor) : name(name), monitor(std::move(monitor)) {}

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
// The wake-up time of work a task hands to itself from inside one of its resumptions (its
// continuation posted, a child spawned on its strand): that resumption's end, which is read anyway
// (no clock reading at the hand-off).
inline constexpr std::chrono::steady_clock::time_point kWokenAtPollEnd = std::chrono::steady_clock::time_point::min();

// Runs one resumption of a task inside its span and error-tracking context and measures it.
// `woken`: when it was woken, or `kWokenAtPollEnd`.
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

// The executor under a task's strand: the io_context's executor (or another) in an
// `any_io_executor`, with its blocking property read once as it is wrapped. A strand asks its
// executor that property on every hand-off, and `any_io_executor` answers such a query with a heap
// copy of the value; this one answers from the copy it holds. Every other property is the wrapped
// executor's own.
class StrandBase {
 public:
  // (A factory, not a constructor from any_io_executor: such a constructor makes every copy ask
  // whether a StrandBase converts to any_io_executor, which asks whether it is an executor while
  // its copy is being checked; clang refuses that loop.)
  static StrandBase over(asio::any_io_executor ex) noexcept;
  StrandBase(const StrandBase&) noexcept = default;
  StrandBase(StrandBase&&) noexcept = default;
  StrandBase& operator=(const StrandBase&) noexcept = default;
  StrandBase& operator=(StrandBase&&) noexcept = default;

  const asio::any_io_executor& executor() const noexcept { return ex_; }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(ex_, asio::execution::context);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept { return blocking_; }
  template <typename Property>
    requires(!std::is_convertible_v<const Property&, asio::execution::blocking_t> &&
             !std::is_same_v<Property, asio::execution::context_t>)
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(ex_, p);
  }

  StrandBase require(asio::execution::blocking_t::never_t p) const noexcept {
    return StrandBase(asio::require(ex_, p), asio::execution::blocking.never);
  }
  StrandBase require(asio::execution::blocking_t::possibly_t p) const noexcept {
    return over(asio::prefer(ex_, p));
  }
  StrandBase require(asio::execution::outstanding_work_t::tracked_t p) const noexcept {
    return StrandBase(asio::prefer(ex_, p), blocking_);
  }
  StrandBase require(asio::execution::outstanding_work_t::untracked_t p) const noexcept {
    return StrandBase(asio::prefer(ex_, p), blocking_);
  }
  StrandBase require(asio::execution::relationship_t::fork_t p) const noexcept {
    return StrandBase(asio::prefer(ex_, p), blocking_);
  }
  StrandBase require(asio::execution::relationship_t::continuation_t p) const noexcept {
    return StrandBase(asio::prefer(ex_, p), blocking_);
  }

  template <typename F>
  void execute(F&& f) const {
    ex_.execute(std::forward<F>(f));
  }

  friend bool operator==(const StrandBase& a, const StrandBase& b) noexcept { return a.ex_ == b.ex_; }
  friend bool operator!=(const StrandBase& a, const StrandBase& b) noexcept { return !(a == b); }

 private:
  StrandBase(asio::any_io_executor ex, asio::execution::blocking_t blocking) noexcept
      : ex_(std::move(ex)), blocking_(blocking) {}

  asio::any_io_executor ex_;
  asio::execution::blocking_t blocking_;
};

// A task's strand over `base` (the io_context-level executor).
asio::strand<StrandBase> make_task_strand(const asio::any_io_executor& base);

// An executor that runs everything through a strand, wrapped by `PollScope`. It is one pointer to
// the strand and context its copies share, and the properties asked of it (blocking, relationship,
// outstanding work), applied to the strand as it hands work over: small enough for
// `any_io_executor` to hold it inline, so that wrapping it or asking a wrapped one for a property
// allocates nothing.
class TaskExecutor {
 public:
  using Inner = asio::strand<StrandBase>;

  // What the copies of one executor share.
  struct State {
    State(Inner s, std::shared_ptr<TaskContext> c);
    Inner strand;
    std::shared_ptr<TaskContext> ctx;
    // The io_context under the strand, whose outstanding work a tracked executor counts; null for
    // another execution context, where one tracked executor is held while tracked copies exist.
    asio::io_context* io = nullptr;
    std::mutex work_mu;
    int tracked_copies = 0;
    std::optional<asio::any_io_executor> work;

    void work_started() noexcept;
    void work_finished() noexcept;
  };

  TaskExecutor(Inner inner, std::shared_ptr<TaskContext> ctx);
  TaskExecutor(const TaskExecutor& o) noexcept : TaskExecutor(o.state_, o.props_) {}
  TaskExecutor(TaskExecutor&& o) noexcept : state_(std::move(o.state_)), props_(std::exchange(o.props_, 0)) {}
  TaskExecutor& operator=(const TaskExecutor& o) noexcept {
    if (this != &o) *this = TaskExecutor(o);
    return *this;
  }
  TaskExecutor& operator=(TaskExecutor&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      props_ = std::exchange(o.props_, 0);
    }
    return *this;
  }
  ~TaskExecutor() { release(); }

  // The strand as it was given, without the properties asked of this executor since.
  const Inner& inner() const { return state_->strand; }
  const std::shared_ptr<TaskContext>& context() const { return state_->ctx; }

  template <typename Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    using Result = std::decay_t<decltype(asio::query(std::declval<const Inner&>(), p))>;
    using P = typename Unwrapped<Property>::type;
    if constexpr (std::is_convertible_v<P, asio::execution::blocking_t> &&
                  std::is_same_v<Result, asio::execution::blocking_t>) {
      switch (props_ & kBlockingMask) {
        case kPossibly: return asio::execution::blocking.possibly;
        case kNever: return asio::execution::blocking.never;
        default: break;
      }
    } else if constexpr (std::is_convertible_v<P, asio::execution::relationship_t> &&
                         std::is_same_v<Result, asio::execution::relationship_t>) {
      switch (props_ & kRelationshipMask) {
        case kFork: return asio::execution::relationship.fork;
        case kContinuation: return asio::execution::relationship.continuation;
        default: break;
      }
    } else if constexpr (std::is_convertible_v<P, asio::execution::outstanding_work_t> &&
                         std::is_same_v<Result, asio::execution::outstanding_work_t>) {
      switch (props_ & kWorkMask) {
        case kUntracked: return asio::execution::outstanding_work.untracked;
        case kTracked: return asio::execution::outstanding_work.tracked;
        default: break;
      }
    }
    return asio::query(state_->strand, p);
  }
  template <typename Property>
  auto require(const Property& p) const noexcept
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>, Inner>,
                          TaskExecutor> {
    if constexpr (kPropCode<Property> != 0) {
      return with(kPropCode<Property>);
    } else {
      return TaskExecutor(asio::require(effective(), p), state_->ctx);
    }
  }
  template <typename Property>
  auto prefer(const Property& p) const noexcept
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>, Inner>,
                          TaskExecutor> {
    if constexpr (kPropCode<Property> != 0) {
      return with(kPropCode<Property>);
    } else {
      return TaskExecutor(asio::prefer(effective(), p), state_->ctx);
    }
  }

  template <typename F>
  void execute(F&& f) const {
    const auto woken = current_task() == state_->ctx.get() ? detail::kWokenAtPollEnd : std::chrono::steady_clock::now();
    auto run = [ctx = state_->ctx, fn = std::forward<F>(f), woken]() mutable {
      detail::PollScope scope(*ctx, woken);
      std::move(fn)();
    };
    if ((props_ & (kBlockingMask | kRelationshipMask)) == 0) {
      state_->strand.execute(std::move(run));
    } else {
      effective().execute(std::move(run));
    }
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    if (a.props_ != b.props_) return false;
    if (a.state_ == b.state_) return true;
    return a.state_ != nullptr && b.state_ != nullptr && a.state_->strand == b.state_->strand &&
           a.state_->ctx == b.state_->ctx;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  // Two bits a property family: zero leaves the family as the strand has it.
  static constexpr uint8_t kPossibly = 0x01, kNever = 0x02, kBlockingMask = 0x03;
  static constexpr uint8_t kFork = 0x04, kContinuation = 0x08, kRelationshipMask = 0x0c;
  static constexpr uint8_t kUntracked = 0x10, kTracked = 0x20, kWorkMask = 0x30;

  // `any_io_executor` passes the properties it may only prefer wrapped in `prefer_only`.
  template <typename P>
  struct Unwrapped {
    using type = P;
  };
  template <typename P>
  struct Unwrapped<asio::execution::prefer_only<P>> {
    using type = P;
  };

  template <typename Property, typename P = typename Unwrapped<Property>::type>
  static constexpr uint8_t kPropCode =
      std::is_same_v<P, asio::execution::blocking_t::possibly_t>               ? kPossibly
      : std::is_same_v<P, asio::execution::blocking_t::never_t>                ? kNever
      : std::is_same_v<P, asio::execution::relationship_t::fork_t>             ? kFork
      : std::is_same_v<P, asio::execution::relationship_t::continuation_t>     ? kContinuation
      : std::is_same_v<P, asio::execution::outstanding_work_t::untracked_t>    ? kUntracked
      : std::is_same_v<P, asio::execution::outstanding_work_t::tracked_t>      ? kTracked
                                                                               : 0;

  TaskExecutor(std::shared_ptr<State> state, uint8_t props) noexcept : state_(std::move(state)), props_(props) {
    if (tracked()) state_->work_started();
  }
  bool tracked() const { return (props_ & kWorkMask) == kTracked; }
  void release() noexcept {
    if (tracked()) state_->work_finished();
    props_ = 0;
  }
  TaskExecutor with(uint8_t code) const noexcept {
    uint8_t mask = (code & kBlockingMask) != 0 ? kBlockingMask : (code & kRelationshipMask) != 0 ? kRelationshipMask : kWorkMask;
    return TaskExecutor(state_, static_cast<uint8_t>((props_ & ~mask) | code));
  }
  // The strand with this executor's blocking and relationship applied.
  Inner effective() const;

  std::shared_ptr<State> state_;
  uint8_t props_ = 0;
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
  TaskExecutor ex(make_task_strand(caller), ctx);
  struct Dropped {
    std::shared_ptr<TaskContext> c;
    ~Dropped() { c->monitor.on_dropped(); }
  } dropped{ctx};
  co_return co_await asio::co_spawn(ex, std::move(future), asio::use_awaitable);
}

}  // namespace quorva::runtime
