#include "base/thread_pool/thread_pool.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>

namespace quorva::thread_pool {

namespace {

std::string thread_name(const std::string& format, size_t index) {
  std::string name = format;
  const auto at = name.find("{}");
  if (at != std::string::npos) name.replace(at, 2, std::to_string(index));
  if (name.size() > 15) name.resize(15);
  return name;
}

}  // namespace

std::unique_ptr<ThreadPool> ThreadPool::build(size_t threads, const std::string& name_format) {
  if (threads == 0) throw ThreadPoolError("a thread pool needs at least one thread");
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  pool->threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get(), name = thread_name(name_format, i)] {
        pthread_setname_np(pthread_self(), name.c_str());
        p->worker();
      });
    } catch (const std::system_error& e) {
      // The destructor stops and joins the threads already started.
      throw ThreadPoolError(std::string("failed to spawn thread: ") + e.what());
    }
  }
  return pool;
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  work_ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      work_ready_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void ThreadPool::run_all(std::vector<std::function<void()>> tasks) {
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    size_t remaining;
    std::exception_ptr error;
  } state;
  state.remaining = tasks.size();
  if (tasks.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& task : tasks) {
      queue_.push_back([&state, task = std::move(task)] {
        std::exception_ptr error;
        try {
          task();
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(state.mutex);
        if (error && !state.error) state.error = error;
        if (--state.remaining == 0) state.done.notify_all();
      });
    }
  }
  work_ready_.notify_all();
  std::unique_lock lock(state.mutex);
  state.done.wait(lock, [&] { return state.remaining == 0; });
  if (state.error) std::rethrow_exception(state.error);
}

void ThreadPool::for_each(size_t n, const std::function<void(size_t)>& f) {
  if (n == 0) return;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const size_t workers = n < threads_.size() ? n : threads_.size();
  std::vector<std::function<void()>> tasks;
  tasks.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    tasks.emplace_back([&] {
      try {
        for (;;) {
          if (failed.load(std::memory_order_relaxed)) return;
          const size_t i = next.fetch_add(1, std::memory_order_relaxed);
          if (i >= n) return;
          f(i);
        }
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    });
  }
  run_all(std::move(tasks));
}

void ThreadPool::scope(std::vector<std::function<void()>> jobs) {
  if (jobs.size() > threads_.size()) {
    throw std::invalid_argument("more scoped jobs than threads in the pool");
  }
  run_all(std::move(jobs));
}

}  // namespace quorva::thread_pool
