#pragma once
// The production runtime: an executor of worker threads, each running an io_context of its own
// (its own queue, its own epoll set and timers), the operating system's clocks, a
// cryptographically secure generator per thread, and dedicated OS threads for work that must not
// run on the executor.
//
// Two kinds of worker: the serving workers (RUNTIME_WORKER_THREADS of them), which run the
// listeners, the connections and everything a request spawns, and a few long-work workers
// (`long_work_runtime`, common/runtime/long_work.h) for the background workers whose steps may
// compute for long. New work from outside a worker, and the connections a listener accepts, go to
// the serving workers only.
//
// Where work runs: a task spawned on a worker thread stays on that thread (its strand is over
// that worker's io_context) from its first step to its last; a task spawned from any other
// thread goes to the next worker in turn, and so do the connections a listener accepts
// (`next_executor`). Nothing moves a task to another worker afterwards: work leaves a worker only
// where it must (a blocking pool, an isolate thread, the committer) and its result comes back to
// the awaiting task's strand, on the awaiting task's thread. So a task that blocks its thread
// holds up the other tasks of that worker: blocking work belongs on a blocking pool.
//
// Start-up: `auto exec = init_executor();` once, from a thread outside any executor; then
// `auto rt = ProdRuntime::make(exec);` and `rt->block_on("main", server_main(rt));`. Components
// hold the `RuntimePtr`. The executor is stopped when the last reference to it goes.
//
// Knobs: RUNTIME_WORKER_THREADS (0: one worker per hardware thread), RUNTIME_STACK_SIZE (stack of
// every worker and dedicated thread). RUNTIME_DISABLE_LIFO_SLOT is read and logged, but a
// worker's io_context has no last-in-first-out slot: woken tasks are always queued in order,
// which is the knob's default behaviour.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/long_work.h"
#include "common/runtime/task_manager.h"
#include "common/runtime/worker_threads.h"

namespace quorva::runtime {

// The executor: worker threads, each running its own io_context.
class Executor {
 public:
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The serving workers.
  size_t worker_count() const { return serving_; }
  size_t long_work_count() const { return workers_.size() - serving_; }
  // Serving worker `i`'s io_context (i < worker_count()).
  asio::io_context& context(size_t i) { return workers_[i]->ctx; }
  // The io_context of the calling thread when it is one of this executor's workers (of either
  // kind), else null.
  asio::io_context* current_context() const;
  // The io_context of the next serving worker in turn.
  asio::io_context& next_context();
  // The io_context of the next long-work worker in turn.
  asio::io_context& next_long_work_context();
  // The calling worker's io_context, or the next serving one in turn on any other thread.
  asio::io_context& local_or_next() {
    asio::io_context* c = current_context();
    return c ? *c : next_context();
  }
  // The calling thread's io_context when it is a long-work worker, else the next long-work one.
  asio::io_context& long_work_local_or_next();
  // Whether every worker's io_context has stopped.
  bool stopped() const;
  // Stops the workers and waits for them (also done by the destructor).
  void shutdown();
  // Tells the workers to return once their current handlers end, without waiting for them.
  void stop();

 private:
  friend std::shared_ptr<Executor> init_executor();
  Executor() = default;

  // A worker's io_context. One thread runs it: the hint lets Asio keep that thread's own posts
  // off the locked queue.
  struct Context final : asio::io_context {
    Context() : asio::io_context(1) {}
    // Shuts its services down, destroying the handlers they still hold, without destroying the
    // services (its destructor's own shutdown then finds nothing left to do).
    void shutdown_services() { shutdown(); }
  };
  struct Worker {
    Context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
    std::optional<std::thread::native_handle_type> thread;
  };
  // The serving workers first, then the long-work ones.
  std::vector<std::unique_ptr<Worker>> workers_;
  size_t serving_ = 0;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> next_long_{0};
  // Absorbs SIGUSR1 for the life of the executor (nothing ever waits on it).
  std::unique_ptr<asio::signal_set> sigusr1_;
  std::atomic<bool> stopped_{false};
};

// Builds the executor from the runtime knobs. Calling it from inside an executor context ends the
// process. Throws an `Error` when the worker threads cannot be started.
std::shared_ptr<Executor> init_executor();

// Whether the calling thread is inside an executor context (a worker, a dedicated thread, or a
// thread blocked in `block_on`).
bool in_executor_context();

// Starts an OS thread named `name` (cut to 15 bytes) with a stack of `stack_size` bytes. Throws
// an `Error` when the thread cannot be started. The thread is detached.
void start_os_thread(const std::string& name, size_t stack_size, std::function<void()> body);

class ProdRuntime final : public Runtime, public WorkerThreads, public LongWorkPlacement {
 public:
  static std::shared_ptr<ProdRuntime> make(std::shared_ptr<Executor> executor);

  // The calling worker's io_context, or the next serving worker's on any other thread; for the
  // long-work runtime, the calling long-work worker's or the next long-work worker's.
  asio::any_io_executor executor() override {
    return (long_work_ ? executor_->long_work_local_or_next() : executor_->local_or_next()).get_executor();
  }
  // The same runtime, placing new work on the long-work workers.
  RuntimePtr long_work_runtime() override;
  asio::any_io_executor next_executor() override { return executor_->next_context().get_executor(); }
  std::unique_ptr<Alarm> make_alarm(const asio::any_io_executor& ex) override;
  std::unique_ptr<SpawnHandle> spawn(TaskName name, Future<void> future) override;
  using Runtime::spawn;
  std::unique_ptr<SpawnHandle> spawn_thread(std::string name, std::function<Future<void>()> make) override;
  using Runtime::spawn_thread;
  Future<void> wait(Duration d) override;
  SystemTime system_time() override;
  Instant monotonic_now() override;
  std::unique_ptr<Rng> rng() override;
  Future<void> settle() override;

  // The monitor registered under `name` (for futures measured in place, such as a WebSocket
  // session's).
  TaskMonitor task_monitor(TaskName name) { return runtime::task_monitor(name); }

  // Runs `future` under the task name `name` on a worker and blocks the calling thread until it
  // ends. Returns its value or rethrows its failure.
  template <typename T>
  T block_on(TaskName name, Future<T> future);

  const std::shared_ptr<Executor>& executor_handle() const { return executor_; }

 private:
  ProdRuntime(std::shared_ptr<Executor> executor, bool long_work)
      : executor_(std::move(executor)), long_work_(long_work) {}
  // Blocks until `done` is set (from a worker), or fails when the executor stops first.
  struct Waiter;
  void wait_for(Waiter& waiter);

  std::shared_ptr<Executor> executor_;
  const bool long_work_;
  // The serving runtime owns its long-work twin; the twin knows itself.
  std::shared_ptr<ProdRuntime> long_twin_;
  std::weak_ptr<ProdRuntime> self_;
};

// The handle of a dedicated thread.
class ThreadHandle final : public SpawnHandle {
 public:
  ThreadHandle(OneShotSender<std::monostate> shutdown_sender, OneShotReceiver<bool> completion_receiver)
      : shutdown_sender_(std::move(shutdown_sender)), completion_receiver_(std::move(completion_receiver)) {}
  ~ThreadHandle() override;
  void shutdown() override;
  Future<void> join() override;
  bool is_finished() const override;
  void detach() override;

 private:
  std::optional<OneShotSender<std::monostate>> shutdown_sender_;
  std::optional<OneShotReceiver<bool>> completion_receiver_;
  bool detached_ = false;
};

struct ProdRuntime::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

template <typename T>
T ProdRuntime::block_on(TaskName name, Future<T> future) {
  auto waiter = std::make_shared<Waiter>();
  auto shared = detail::start_task<T>(executor(), name, std::move(future), [waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->done = true;
    waiter->cv.notify_all();
  });
  wait_for(*waiter);
  std::lock_guard lock(shared->mu);
  if (shared->canceled) throw JoinError::canceled().to_error();
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
}

}  // namespace quorva::runtime
