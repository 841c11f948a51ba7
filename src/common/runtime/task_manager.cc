#include "common/runtime/task_manager.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>

#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::runtime {

namespace {

constexpr std::string_view kLogTarget = "common::runtime";

thread_local TaskContext* t_current_task = nullptr;

double secs(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TaskMonitor

// A monitor's figures are kept in shards, one per group of threads: every worker updates its
// own shard's counters, so tasks of one name running on many workers at once (every request's
// handler) do not fight over the same cache lines. A reading sums the shards.
namespace {

struct alignas(64) FigureShard {
  std::atomic<uint64_t> instrumented{0}, dropped{0}, first_poll{0};
  std::atomic<uint64_t> first_poll_delay_ns{0};
  std::atomic<uint64_t> idled{0}, idle_ns{0};
  std::atomic<uint64_t> scheduled{0}, scheduled_ns{0};
  std::atomic<uint64_t> polls{0}, poll_ns{0};
  std::atomic<uint64_t> fast_polls{0}, fast_poll_ns{0}, slow_polls{0}, slow_poll_ns{0};
  std::atomic<uint64_t> short_delays{0}, short_delay_ns{0}, long_delays{0}, long_delay_ns{0};
};

constexpr size_t kFigureShards = 16;

// The calling thread's shard: threads take shards in turn as they first update a monitor.
size_t shard_index() {
  static std::atomic<size_t> next{0};
  thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kFigureShards;
  return index;
}

}  // namespace

struct TaskMonitor::Figures {
  std::array<FigureShard, kFigureShards> shards;
  FigureShard& mine() { return shards[shard_index()]; }
};

namespace {
uint64_t ns_of(std::chrono::nanoseconds d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }
double secs_of(uint64_t ns) { return secs(std::chrono::nanoseconds(static_cast<int64_t>(ns))); }
}  // namespace

TaskMonitor::TaskMonitor() : figures_(std::make_shared<Figures>()) {}

void TaskMonitor::on_instrumented() const { figures_->mine().instrumented.fetch_add(1, std::memory_order_relaxed); }
void TaskMonitor::on_dropped() const { figures_->mine().dropped.fetch_add(1, std::memory_order_relaxed); }
void TaskMonitor::on_first_poll(std::chrono::nanoseconds delay) const {
  auto& f = figures_->mine();
  f.first_poll.fetch_add(1, std::memory_order_relaxed);
  f.first_poll_delay_ns.fetch_add(ns_of(delay), std::memory_order_relaxed);
}
void TaskMonitor::on_idle(std::chrono::nanoseconds idle) const {
  auto& f = figures_->mine();
  f.idled.fetch_add(1, std::memory_order_relaxed);
  f.idle_ns.fetch_add(ns_of(idle), std::memory_order_relaxed);
}
void TaskMonitor::on_scheduled(std::chrono::nanoseconds delay) const {
  auto& f = figures_->mine();
  f.scheduled.fetch_add(1, std::memory_order_relaxed);
  f.scheduled_ns.fetch_add(ns_of(delay), std::memory_order_relaxed);
  if (delay >= kLongDelayThreshold) {
    f.long_delays.fetch_add(1, std::memory_order_relaxed);
    f.long_delay_ns.fetch_add(ns_of(delay), std::memory_order_relaxed);
  } else {
    f.short_delays.fetch_add(1, std::memory_order_relaxed);
    f.short_delay_ns.fetch_add(ns_of(delay), std::memory_order_relaxed);
  }
}
void TaskMonitor::on_poll(std::chrono::nanoseconds took) const {
  auto& f = figures_->mine();
  f.polls.fetch_add(1, std::memory_order_relaxed);
  f.poll_ns.fetch_add(ns_of(took), std::memory_order_relaxed);
  if (took >= kSlowPollThreshold) {
    f.slow_polls.fetch_add(1, std::memory_order_relaxed);
    f.slow_poll_ns.fetch_add(ns_of(took), std::memory_order_relaxed);
  } else {
    f.fast_polls.fetch_add(1, std::memory_order_relaxed);
    f.fast_poll_ns.fetch_add(ns_of(took), std::memory_order_relaxed);
  }
}

TaskMetrics TaskMonitor::cumulative() const {
  auto sum = [this](std::atomic<uint64_t> FigureShard::*field) {
    uint64_t total = 0;
    for (const FigureShard& shard : figures_->shards) total += (shard.*field).load(std::memory_order_relaxed);
    return total;
  };
  TaskMetrics m;
  m.instrumented_count = sum(&FigureShard::instrumented);
  m.dropped_count = sum(&FigureShard::dropped);
  m.first_poll_count = sum(&FigureShard::first_poll);
  m.total_first_poll_delay = secs_of(sum(&FigureShard::first_poll_delay_ns));
  m.total_idled_count = sum(&FigureShard::idled);
  m.total_idle_duration = secs_of(sum(&FigureShard::idle_ns));
  m.total_scheduled_count = sum(&FigureShard::scheduled);
  m.total_scheduled_duration = secs_of(sum(&FigureShard::scheduled_ns));
  m.total_poll_count = sum(&FigureShard::polls);
  m.total_poll_duration = secs_of(sum(&FigureShard::poll_ns));
  m.total_fast_poll_count = sum(&FigureShard::fast_polls);
  m.total_fast_poll_duration = secs_of(sum(&FigureShard::fast_poll_ns));
  m.total_slow_poll_count = sum(&FigureShard::slow_polls);
  m.total_slow_poll_duration = secs_of(sum(&FigureShard::slow_poll_ns));
  m.total_short_delay_count = sum(&FigureShard::short_delays);
  m.total_short_delay_duration = secs_of(sum(&FigureShard::short_delay_ns));
  m.total_long_delay_count = sum(&FigureShard::long_delays);
  m.total_long_delay_duration = secs_of(sum(&FigureShard::long_delay_ns));
  return m;
}

// ---------------------------------------------------------------------------------------------
// TaskManager and the process-wide instance.

namespace {

// The task collector: label -> monitor pairs, read on every collection. Its lock is always
// taken after the manager's lock, never before.
struct TaskCollector {
  std::mutex mu;
  std::vector<std::pair<std::string, TaskMonitor>> entries;

  // Refuses a label it already holds.
  bool add(std::string_view label, const TaskMonitor& m) {
    std::lock_guard lock(mu);
    for (auto& [l, _] : entries) {
      if (l == label) return false;
    }
    entries.emplace_back(std::string(label), m);
    return true;
  }
  std::vector<std::pair<std::string, TaskMetrics>> collect() {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::string, TaskMetrics>> out;
    out.reserve(entries.size());
    for (auto& [l, m] : entries) out.emplace_back(l, m.cumulative());
    return out;
  }
};

TaskCollector& collector() {
  static auto* c = new TaskCollector();
  return *c;
}

struct GlobalManager {
  std::mutex mu;
  TaskManager manager;
  std::unordered_map<std::string_view, TaskMonitor> index;
};

void register_task_collector();

GlobalManager& global_manager() {
  static GlobalManager* g = [] {
    register_task_collector();
    return new GlobalManager();
  }();
  return *g;
}

}  // namespace

namespace {
TaskMonitor task_monitor_shared(TaskName name);
}  // namespace

TaskMonitor TaskManager::get(TaskName name) {
  for (auto& [n, m] : monitors_) {
    if (n == name) return m;
  }
  TaskMonitor m;
  monitors_.emplace_back(name, m);
  if (!collector().add(name, m)) {
    QUORVA_PANIC("Duplicate task label? the task collector already holds " + std::string(name));
  }
  return m;
}

std::vector<std::pair<std::string_view, TaskMonitor>> TaskManager::monitors() const { return monitors_; }

TaskMonitor task_monitor(TaskName name) {
  // Every spawn looks its monitor up: each thread remembers the ones it has seen, so that the
  // process-wide lock is taken once per name and thread rather than once per task. Entries are
  // never removed, as in the manager.
  thread_local std::unordered_map<std::string_view, TaskMonitor> seen;
  if (auto it = seen.find(name); it != seen.end()) return it->second;
  TaskMonitor m = task_monitor_shared(name);
  seen.emplace(name, m);
  return m;
}

namespace {
TaskMonitor task_monitor_shared(TaskName name) {
  auto& g = global_manager();
  std::lock_guard lock(g.mu);
  auto it = g.index.find(name);
  if (it != g.index.end()) return it->second;
  TaskMonitor m = g.manager.get(name);
  g.index.emplace(name, m);
  return m;
}
}  // namespace

std::vector<std::pair<std::string, TaskMetrics>> collect_task_metrics() {
  auto out = collector().collect();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Task contexts and the poll scope.

TaskContext* current_task() { return t_current_task; }

namespace detail {

PollScope::PollScope(TaskContext& ctx, std::chrono::steady_clock::time_point woken)
    : ctx_(&ctx), previous_(t_current_task), measuring_(previous_ != &ctx) {
  if (measuring_) {
    auto now = std::chrono::steady_clock::now();
    const int64_t last_end = ctx.last_poll_end_ns.load(std::memory_order_relaxed);
    if (woken == kWokenAtPollEnd) {
      // Handed over by the task's own previous resumption, which has ended since (a strand runs
      // one resumption at a time): not idle in between.
      woken = last_end >= 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_end)) : now;
    }
    if (!ctx.first_polled.exchange(true, std::memory_order_relaxed)) {
      ctx.monitor.on_first_poll(now - ctx.instrumented_at);
    } else {
      int64_t woken_ns = woken.time_since_epoch().count();
      if (last_end >= 0 && woken_ns > last_end) ctx.monitor.on_idle(std::chrono::nanoseconds(woken_ns - last_end));
    }
    ctx.monitor.on_scheduled(now - woken);
    start_ = now;
    ctx.budget = kCoopBudget;
    if (ctx.carry_context) {
      span_.emplace(ctx.span);
      error_.emplace(ctx.error_context);
    }
  }
  t_current_task = &ctx;
}

PollScope::~PollScope() {
  t_current_task = previous_;
  if (!measuring_) return;
  error_.reset();
  span_.reset();
  auto end = std::chrono::steady_clock::now();
  ctx_->monitor.on_poll(end - start_);
  ctx_->last_poll_end_ns.store(end.time_since_epoch().count(), std::memory_order_relaxed);
}

TaskSharedBase::TaskSharedBase(TaskExecutor ex) : executor(std::move(ex)) {}
TaskSharedBase::~TaskSharedBase() = default;

void TaskSharedBase::abort() {
  {
    std::lock_guard lock(mu);
    if (finished || abort_requested) return;
    abort_requested = true;
  }
  asio::post(executor.inner(), [self = shared_from_this()]() {
    std::unique_lock lock(self->mu);
    if (self->finished) return;
    lock.unlock();
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

void spawn_task_body(const std::shared_ptr<TaskSharedBase>& shared, asio::awaitable<void> body) {
  asio::co_spawn(shared->executor, std::move(body),
                 asio::bind_cancellation_slot(shared->signal.slot(), [shared](std::exception_ptr) {
                   shared->executor.context()->monitor.on_dropped();
                   shared->done->set();
                   if (shared->on_done) std::exchange(shared->on_done, nullptr)();
                 }));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The task executor.

// `any_io_executor` holds an executor that fits its small-object buffer in place; a larger one
// would be a heap object on every wrapping and every property asked of the wrapper.
static_assert(sizeof(TaskExecutor) <= sizeof(asio::execution::detail::any_executor_base::object_type) &&
                  alignof(TaskExecutor) <= alignof(asio::execution::detail::any_executor_base::object_type),
              "TaskExecutor must fit any_io_executor's small-object buffer");
static_assert(std::is_nothrow_copy_constructible_v<TaskExecutor> && std::is_nothrow_move_constructible_v<TaskExecutor> &&
              std::is_nothrow_destructible_v<TaskExecutor>);

namespace {

// The io_context whose executor `ex` holds, in any of its property combinations, or null.
template <uintptr_t Bits>
asio::io_context* io_context_with(const asio::any_io_executor& ex) {
  const auto* e = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>();
  return e != nullptr ? &e->context() : nullptr;
}
template <uintptr_t... Bits>
asio::io_context* io_context_of(const asio::any_io_executor& ex, std::integer_sequence<uintptr_t, Bits...>) {
  asio::io_context* io = nullptr;
  ((io = io != nullptr ? io : io_context_with<Bits>(ex)), ...);
  return io;
}
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  return io_context_of(ex, std::make_integer_sequence<uintptr_t, 8>{});
}

// The blocking property of `ex`, asked of the executor it holds where that is a known type
// (asked through `any_io_executor`, the answer is a heap copy).
asio::execution::blocking_t blocking_of(const asio::any_io_executor& ex) {
  if (const auto* t = ex.target<TaskExecutor>()) return asio::query(*t, asio::execution::blocking);
  if (const auto* e = ex.target<asio::io_context::executor_type>()) return asio::query(*e, asio::execution::blocking);
  if (io_context_of(ex) != nullptr) {
    // Another property combination of the io_context's executor: only `blocking.never` changes
    // the answer.
    const auto* never = ex.target<asio::io_context::basic_executor_type<std::allocator<void>, 1>>();
    if (never != nullptr) return asio::execution::blocking.never;
  }
  return asio::query(ex, asio::execution::blocking);
}

}  // namespace

StrandBase StrandBase::over(asio::any_io_executor ex) noexcept {
  const asio::execution::blocking_t blocking = blocking_of(ex);
  return StrandBase(std::move(ex), blocking);
}

asio::strand<StrandBase> make_task_strand(const asio::any_io_executor& base) {
  return asio::strand<StrandBase>(StrandBase::over(base));
}

TaskExecutor::State::State(Inner s, std::shared_ptr<TaskContext> c) : strand(std::move(s)), ctx(std::move(c)) {
  io = io_context_of(strand.get_inner_executor().executor());
}

void TaskExecutor::State::work_started() noexcept {
  if (io != nullptr) {
    io->get_executor().on_work_started();
    return;
  }
  std::lock_guard lock(work_mu);
  if (tracked_copies++ == 0) work.emplace(asio::prefer(strand.get_inner_executor().executor(), asio::execution::outstanding_work.tracked));
}

void TaskExecutor::State::work_finished() noexcept {
  if (io != nullptr) {
    io->get_executor().on_work_finished();
    return;
  }
  std::lock_guard lock(work_mu);
  if (--tracked_copies == 0) work.reset();
}

TaskExecutor::TaskExecutor(Inner inner, std::shared_ptr<TaskContext> ctx)
    : state_(std::make_shared<State>(std::move(inner), std::move(ctx))) {}

TaskExecutor::Inner TaskExecutor::effective() const {
  Inner s = state_->strand;
  switch (props_ & kBlockingMask) {
    case kPossibly: s = asio::prefer(s, asio::execution::blocking.possibly); break;
    case kNever: s = asio::require(s, asio::execution::blocking.never); break;
    default: break;
  }
  switch (props_ & kRelationshipMask) {
    case kFork: s = asio::prefer(s, asio::execution::relationship.fork); break;
    case kContinuation: s = asio::prefer(s, asio::execution::relationship.continuation); break;
    default: break;
  }
  return s;
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (const auto* t = ex.target<TaskExecutor>()) return t->context()->base;
  if (const auto* s = ex.target<TaskExecutor::Inner>()) return base_executor(s->get_inner_executor().executor());
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return base_executor(s->get_inner_executor());
  }
  return ex;
}

std::shared_ptr<TaskContext> make_task_context(TaskName name, asio::any_io_executor base) {
  auto ctx = std::make_shared<TaskContext>(name, task_monitor(name));
  ctx->span = log::current_span();
  ctx->error_context = sentry::current_hub();
  ctx->base = std::move(base);
  ctx->monitor.on_instrumented();
  ctx->instrumented_at = std::chrono::steady_clock::now();
  return ctx;
}

namespace detail {

TaskExecutor new_task_executor(const asio::any_io_executor& base, TaskName name) {
  return TaskExecutor(make_task_strand(base), make_task_context(name, base));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Spawn handles.

namespace {

// A task of `Runtime::spawn` has no way to hand a failure to anyone: one that escapes (other
// than the task being stopped) ends the process.
Future<void> fail_hard_on_escape(TaskName name, Future<void> future) {
  std::exception_ptr escaped;
  try {
    co_await std::move(future);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(escaped);
  std::string text;
  try {
    std::rethrow_exception(escaped);
  } catch (...) {
    text = errors::current_exception_as_error().chain();
  }
  log::error(kLogTarget, "task '{}' failed: {}", name, text);
  QUORVA_PANIC(fmt::format("task '{}' failed: {}", name, text));
}

}  // namespace

std::unique_ptr<SpawnHandle> spawn_named(const asio::any_io_executor& base, TaskName name, Future<void> future) {
  auto shared = detail::start_task<void>(base_executor(base), name, fail_hard_on_escape(name, std::move(future)));
  return std::make_unique<ExecutorSpawnHandle>(std::move(shared));
}

ExecutorSpawnHandle::~ExecutorSpawnHandle() {
  if (s_) s_->abort();
}

void ExecutorSpawnHandle::shutdown() {
  QUORVA_CHECK(s_ != nullptr, "shutdown after detach");
  s_->abort();
}

Future<void> ExecutorSpawnHandle::join() {
  QUORVA_CHECK(s_ != nullptr, "poll after detach");
  if (joined_) co_return;
  co_await s_->done->wait();
  joined_ = true;
  bool canceled;
  {
    std::lock_guard lock(s_->mu);
    canceled = s_->canceled;
  }
  if (canceled) throw JoinError::canceled().to_error();
}

bool ExecutorSpawnHandle::is_finished() const {
  QUORVA_CHECK(s_ != nullptr, "poll after detach");
  return s_->done->is_set();
}

void ExecutorSpawnHandle::detach() { s_.reset(); }

// ---------------------------------------------------------------------------------------------
// The collector's registration in the metrics registry.

namespace {

struct FigureDef {
  const char* name;
  const char* help;
  metrics::MetricType type;
  std::variant<uint64_t TaskMetrics::*, double TaskMetrics::*> field;
};

const std::vector<FigureDef>& figure_defs() {
  using T = metrics::MetricType;
  static const std::vector<FigureDef> defs = {
      {"task_instrumented_count", "Tasks wrapped with the task monitor so far", T::gauge, &TaskMetrics::instrumented_count},
      {"task_dropped_count", "Wrapped tasks dropped so far", T::gauge, &TaskMetrics::dropped_count},
      {"task_first_poll_count", "Wrapped tasks polled at least once", T::gauge, &TaskMetrics::first_poll_count},
      {"task_total_first_poll_delay_seconds", "Summed time from wrapping a task to its first poll", T::counter, &TaskMetrics::total_first_poll_delay},
      {"task_total_idled_count", "Times a task was left pending", T::counter, &TaskMetrics::total_idled_count},
      {"task_total_idle_duration_seconds", "Summed time tasks spent pending", T::counter, &TaskMetrics::total_idle_duration},
      {"task_total_scheduled_count", "Times a task was woken", T::counter, &TaskMetrics::total_scheduled_count},
      {"task_total_scheduled_duration_seconds", "Summed time from being woken to being polled", T::counter, &TaskMetrics::total_scheduled_duration},
      {"task_total_poll_count", "Polls", T::counter, &TaskMetrics::total_poll_count},
      {"task_total_poll_duration_seconds", "Summed time spent inside polls", T::counter, &TaskMetrics::total_poll_duration},
      {"task_total_fast_poll_count", "Polls below the slow-poll threshold", T::counter, &TaskMetrics::total_fast_poll_count},
      {"task_total_first_poll_count", "First polls", T::counter, &TaskMetrics::first_poll_count},
      {"task_total_fast_poll_duration_seconds", "Summed time of fast polls", T::counter, &TaskMetrics::total_fast_poll_duration},
      {"task_total_slow_poll_count", "Polls at or above the slow-poll threshold", T::counter, &TaskMetrics::total_slow_poll_count},
      {"task_total_slow_poll_duration_seconds", "Summed time of slow polls", T::counter, &TaskMetrics::total_slow_poll_duration},
      {"task_total_short_delay_count", "Scheduling delays below the long-delay threshold", T::counter, &TaskMetrics::total_short_delay_count},
      {"task_total_long_delay_count", "Scheduling delays at or above the long-delay threshold", T::counter, &TaskMetrics::total_long_delay_count},
      {"task_total_short_delay_duration_seconds", "Summed short scheduling delays", T::counter, &TaskMetrics::total_short_delay_duration},
      {"task_total_long_delay_duration_seconds", "Summed long scheduling delays", T::counter, &TaskMetrics::total_long_delay_duration},
  };
  return defs;
}

class TaskMetricsCollector final : public metrics::Collector {
 public:
  std::vector<std::string> family_names() const override {
    std::vector<std::string> names;
    for (const auto& s : figure_defs()) names.emplace_back(s.name);
    return names;
  }
  std::vector<metrics::MetricFamily> collect() const override {
    auto snapshot = collect_task_metrics();
    std::vector<metrics::MetricFamily> families;
    for (const auto& def : figure_defs()) {
      metrics::MetricFamily f;
      f.name = def.name;
      f.help = def.help;
      f.type = def.type;
      for (const auto& [task, task_figures] : snapshot) {
        const auto& m = task_figures;  // a lambda below captures it (clang 14: not a binding)
        metrics::Sample sample;
        sample.labels = {{"task", task}};
        std::visit([&](auto field) { sample.value = m.*field; }, def.field);
        f.samples.push_back(std::move(sample));
      }
      families.push_back(std::move(f));
    }
    return families;
  }
};

void register_task_collector() {
  // Registered once, when the process-wide manager is built; a refusal is fatal inside.
  metrics::register_collector(std::make_shared<TaskMetricsCollector>());
}

}  // namespace

}  // namespace quorva::runtime
