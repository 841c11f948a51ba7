#pragma once
// A deterministic runtime for tests: one executor driven by the test's own thread, a manual
// clock and a seeded generator. Time moves only when the test says so (`advance`) or when
// `block_on` finds nothing left to run but timers, in which case it jumps to the next deadline;
// so tests of time-dependent code never sleep.
//
//   auto rt = TestRuntime::make();
//   int v = rt->block_on(some_coroutine(*rt));
//
// Tasks run only inside `block_on`, `run_until_idle` and `advance`, on the calling thread.
// `spawn_thread` runs the thread's future as a task on the same executor (no OS thread), so
// everything stays on one thread and in one order.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"

namespace quorva::runtime {

class TestRuntime final : public Runtime, public std::enable_shared_from_this<TestRuntime> {
 public:
  // The wall clock starts at `wall_start` (default 2024-01-01 00:00:00 UTC).
  static std::shared_ptr<TestRuntime> make(uint64_t seed = 0, std::optional<SystemTime> wall_start = std::nullopt);
  ~TestRuntime() override;

  asio::any_io_executor executor() override { return ctx_.get_executor(); }
  std::unique_ptr<SpawnHandle> spawn(TaskName name, Future<void> future) override;
  using Runtime::spawn;
  std::unique_ptr<SpawnHandle> spawn_thread(std::string name, std::function<Future<void>()> make) override;
  using Runtime::spawn_thread;
  Future<void> wait(Duration d) override;
  SystemTime system_time() override;
  Instant monotonic_now() override;
  std::unique_ptr<Rng> rng() override;
  Future<void> settle() override;

  // Runs `future` as the task "main" until it ends, running everything else that is ready and
  // moving the clock to the next timer whenever nothing is. Returns its value or rethrows its
  // failure. Throws when the future can make no progress (nothing to run, no timer pending).
  template <typename T>
  T block_on(Future<T> future);

  // Runs ready work until none is left, without moving the clock. (A task that yields in an
  // endless loop keeps this from returning; `block_on` copes with such tasks.)
  void run_until_idle();
  // Moves the clock forward by `d`, firing the timers that fall due on the way in deadline order
  // and running the work they make ready at each step.
  void advance(Duration d);
  // Timers not yet fired.
  size_t pending_timers() const;
  // The time the clock has moved since the runtime was made.
  Duration elapsed() const;

 private:
  TestRuntime(uint64_t seed, SystemTime wall_start);
  struct Timer {
    std::shared_ptr<AsyncEvent> fired;
  };
  // Runs until `done` holds, moving the clock as needed.
  void drive(const std::function<bool()>& done);
  // Fires every timer due at or before the current time; returns whether any fired.
  bool fire_due();
  std::optional<Instant> next_deadline() const;
  Future<void> wait_on(std::pair<Instant, uint64_t> key, std::shared_ptr<AsyncEvent> fired);

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mu_;
  Instant start_;
  Instant now_;
  SystemTime wall_start_;
  uint64_t next_seq_ = 0;
  std::map<std::pair<Instant, uint64_t>, Timer> timers_;
  std::vector<std::shared_ptr<AsyncEvent>> idle_waiters_;
  std::shared_ptr<std::mutex> rng_mu_;
  std::shared_ptr<std::mt19937_64> rng_;
};

template <typename T>
T TestRuntime::block_on(Future<T> future) {
  auto shared = detail::start_task<T>(executor(), "main", std::move(future));
  drive([&] { return shared->done->is_set(); });
  std::lock_guard lock(shared->mu);
  if (shared->canceled) throw JoinError::canceled().to_error();
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
}

}  // namespace quorva::runtime
