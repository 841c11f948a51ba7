#pragma once
// A fixed set of named worker threads for the engine's builds (index graphs, codebooks, codes).
//
// Two ways to run work, both waiting until it has ended:
// - `for_each`(n, f): f(0) .. f(n - 1) spread over the threads; once one call throws, no further
//   index is started and the first exception is rethrown to the caller.
// - `scope`(jobs): every job at once, one per thread, so jobs may block on each other; there must
//   be no more jobs than threads.
// The pool is not re-entrant: work running on the pool must not call back into it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quorva::thread_pool {

// The pool could not be built (no threads asked for, or the system refused a thread).
class ThreadPoolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ThreadPool {
 public:
  // `threads` workers named from `name_format`, its "{}" replaced by the thread's index
  // ("kmeans-{}" gives "kmeans-0", ...); names are cut to the system's 15 characters.
  static std::unique_ptr<ThreadPool> build(size_t threads, const std::string& name_format);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t num_threads() const { return threads_.size(); }

  void for_each(size_t n, const std::function<void(size_t)>& f);
  void scope(std::vector<std::function<void()>> jobs);

 private:
  ThreadPool() = default;
  void worker();
  // Runs the tasks and waits for all of them; the first exception is rethrown.
  void run_all(std::vector<std::function<void()>> tasks);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  bool shutting_down_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quorva::thread_pool
