#pragma once
// The production runtime: one multi-threaded executor (an io_context run by the worker threads),
// the operating system's clocks, a cryptographically secure generator per thread, and dedicated
// OS threads for work that must not run on the executor.
//
// Start-up: `auto exec = init_executor();` once, from a thread outside any executor; then
// `auto rt = ProdRuntime::make(exec);` and `rt->block_on("main", server_main(rt));`. Components
// hold the `RuntimePtr`. The executor is stopped when the last reference to it goes.
//
// Knobs: RUNTIME_WORKER_THREADS (0: one worker per hardware thread), RUNTIME_STACK_SIZE (stack of
// every worker and dedicated thread). RUNTIME_DISABLE_LIFO_SLOT is read and logged, but an
// io_context has no last-in-first-out slot: woken tasks are always queued in order, which is the
// knob's default behaviour.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"

namespace quorva::runtime {

// The executor: an io_context and its worker threads.
class Executor {
 public:
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  asio::io_context& context() { return ctx_; }
  size_t worker_count() const { return workers_.size(); }
  // Stops the workers and waits for them (also done by the destructor).
  void shutdown();
  // Tells the workers to return once their current handlers end, without waiting for them.
  void stop();

 private:
  friend std::shared_ptr<Executor> init_executor();
  Executor();

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Absorbs SIGUSR1 for the life of the executor (nothing ever waits on it).
  std::unique_ptr<asio::signal_set> sigusr1_;
  std::vector<std::thread::native_handle_type> workers_;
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

class ProdRuntime final : public Runtime {
 public:
  static std::shared_ptr<ProdRuntime> make(std::shared_ptr<Executor> executor);

  asio::any_io_executor executor() override { return executor_->context().get_executor(); }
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

  // Runs `future` under the task name `name` on the executor and blocks the calling thread, which
  // helps run the executor meanwhile, until it ends. Returns its value or rethrows its failure.
  template <typename T>
  T block_on(TaskName name, Future<T> future);

  const std::shared_ptr<Executor>& executor_handle() const { return executor_; }

 private:
  explicit ProdRuntime(std::shared_ptr<Executor> executor) : executor_(std::move(executor)) {}
  void run_until(const std::function<bool()>& done);

  std::shared_ptr<Executor> executor_;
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

template <typename T>
T ProdRuntime::block_on(TaskName name, Future<T> future) {
  auto shared = detail::start_task<T>(executor(), name, std::move(future));
  run_until([&] { return shared->done->is_set(); });
  std::lock_guard lock(shared->mu);
  if (shared->canceled) throw JoinError::canceled().to_error();
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<T>) return std::move(*shared->value);
}

}  // namespace quorva::runtime
