#pragma once
// Fanning work out over named tasks and collecting it:
//   - JoinSet<T>: tasks whose outcomes come back in the order they finish;
//   - JoinMap<K, T>: the same keyed, a new task under a key replacing (aborting) the old one;
//   - try_join: runs one future as a named task, waits for it, and logs and reports a failure;
//   - CoopStream: makes a long stream of ready items give other tasks a turn.
// Tasks are started with `executor_spawn` (task_manager.h): on their own strands, with the
// name's monitor, the caller's logging span and error-tracking context. Spawning without an
// explicit executor uses the executor of the calling task.
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/error/error.h"
#include "base/error/panic.h"
#include "common/errors/report.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"
#include "common/runtime/task_manager.h"

namespace quorva::runtime {

// The outcome of a joined task: its value, what it threw, or that it was aborted.
template <typename T>
class TaskOutcome {
 public:
  using Value = detail::Stored<T>;
  static TaskOutcome of_value(Value v) { return TaskOutcome(std::move(v), nullptr, false); }
  static TaskOutcome of_error(std::exception_ptr e) { return TaskOutcome(std::nullopt, std::move(e), false); }
  static TaskOutcome of_canceled() { return TaskOutcome(std::nullopt, nullptr, true); }

  bool ok() const { return value_.has_value(); }
  bool is_canceled() const { return canceled_; }
  bool is_error() const { return error_ != nullptr; }
  Value& value() { return *value_; }
  const std::exception_ptr& error() const { return error_; }
  // The value; rethrows the task's failure; an aborted task gives an `Error` rooted in
  // `JoinError::Canceled`.
  Value get() && {
    if (canceled_) throw JoinError::canceled().to_error();
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

 private:
  TaskOutcome(std::optional<Value> v, std::exception_ptr e, bool c)
      : value_(std::move(v)), error_(std::move(e)), canceled_(c) {}
  std::optional<Value> value_;
  std::exception_ptr error_;
  bool canceled_;
};

namespace detail {

template <typename T>
TaskOutcome<T> take_outcome(TaskShared<T>& s) {
  std::lock_guard lock(s.mu);
  if (s.canceled) return TaskOutcome<T>::of_canceled();
  if (s.error) return TaskOutcome<T>::of_error(s.error);
  return TaskOutcome<T>::of_value(std::move(*s.value));
}

inline const asio::any_io_executor& calling_task_executor() {
  TaskContext* cur = current_task();
  QUORVA_CHECK(cur != nullptr, "a task was spawned into a join set outside an executor task");
  return cur->base;
}

}  // namespace detail

// Aborts one task of a set.
class AbortHandle {
 public:
  explicit AbortHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
  void abort() const { abort_(); }

 private:
  std::function<void()> abort_;
};

template <typename T>
class JoinSet {
 public:
  JoinSet() : state_(std::make_shared<State>()) {}
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  // Aborts every task still in the set.
  ~JoinSet() { abort_all(); }

  AbortHandle spawn(TaskName name, asio::awaitable<T> future) {
    return spawn(detail::calling_task_executor(), name, std::move(future));
  }
  AbortHandle spawn(const asio::any_io_executor& ex, TaskName name, asio::awaitable<T> future) {
    return AbortHandle([task = spawn_with_id(ex, name, std::move(future)).second] { task->abort(); });
  }

  // The outcome of the next task to finish, removing it from the set; none at once when the set
  // is empty.
  asio::awaitable<std::optional<TaskOutcome<T>>> join_next() {
    auto next = co_await join_next_with_id();
    if (!next) co_return std::nullopt;
    co_return std::move(next->second);
  }

  size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->tasks.size();
  }
  bool empty() const { return size() == 0; }

  void abort_all() {
    if (!state_) return;
    std::vector<std::shared_ptr<detail::TaskShared<T>>> tasks;
    {
      std::lock_guard lock(state_->mu);
      for (auto& [id, t] : state_->tasks) tasks.push_back(t);
    }
    for (auto& t : tasks) t->abort();
  }

  // For JoinMap.
  std::pair<uint64_t, std::shared_ptr<detail::TaskShared<T>>> spawn_with_id(const asio::any_io_executor& ex,
                                                                              TaskName name,
                                                                              asio::awaitable<T> future) {
    uint64_t id;
    {
      std::lock_guard lock(state_->mu);
      id = state_->next_id++;
    }
    std::weak_ptr<State> weak = state_;
    auto task = detail::start_task<T>(base_executor(ex), name, std::move(future), [weak, id] {
      if (auto s = weak.lock()) {
        {
          std::lock_guard lock(s->mu);
          s->finished.push_back(id);
        }
        s->notify.notify();
      }
    });
    {
      std::lock_guard lock(state_->mu);
      state_->tasks.emplace(id, task);
    }
    return {id, task};
  }

  // The outcome of a task that has finished, if any, without waiting.
  std::optional<std::pair<uint64_t, TaskOutcome<T>>> try_join_next_with_id() {
    std::lock_guard lock(state_->mu);
    while (!state_->finished.empty()) {
      const uint64_t id = state_->finished.front();
      state_->finished.pop_front();
      auto it = state_->tasks.find(id);
      if (it == state_->tasks.end()) continue;
      std::shared_ptr<detail::TaskShared<T>> task = std::move(it->second);
      state_->tasks.erase(it);
      return std::make_pair(id, detail::take_outcome(*task));
    }
    return std::nullopt;
  }

  // An event set once a task has finished (already set when one has), for a wait on several
  // sources (`AsyncEvent::wait_any`).
  std::shared_ptr<AsyncEvent> finished_event() {
    std::lock_guard lock(state_->mu);
    if (!state_->finished.empty()) {
      auto set = AsyncEvent::make();
      set->set();
      return set;
    }
    // A wake already taken (its task joined through `try_join_next`) is not a new one.
    std::shared_ptr<AsyncEvent> ev = state_->notify.event();
    if (ev->is_set()) {
      state_->notify.consume(ev);
      ev = state_->notify.event();
    }
    return ev;
  }

  asio::awaitable<std::optional<std::pair<uint64_t, TaskOutcome<T>>>> join_next_with_id() {
    auto state = state_;
    for (;;) {
      std::shared_ptr<detail::TaskShared<T>> task;
      uint64_t id = 0;
      {
        std::lock_guard lock(state->mu);
        while (!state->finished.empty() && !task) {
          id = state->finished.front();
          state->finished.pop_front();
          auto it = state->tasks.find(id);
          if (it != state->tasks.end()) {
            task = std::move(it->second);
            state->tasks.erase(it);
          }
        }
        if (!task && state->tasks.empty()) co_return std::nullopt;
      }
      if (task) co_return std::make_pair(id, detail::take_outcome(*task));
      co_await state->notify.wait();
    }
  }

 private:
  struct State {
    std::mutex mu;
    uint64_t next_id = 0;
    std::unordered_map<uint64_t, std::shared_ptr<detail::TaskShared<T>>> tasks;
    std::deque<uint64_t> finished;  // completion order
    Notify notify;
  };
  std::shared_ptr<State> state_;
};

template <typename K, typename T, typename Hash = std::hash<K>>
class JoinMap {
 public:
  // Starts the task under `key`; a live task already under an equal key is aborted and its
  // outcome will never be returned.
  void spawn(K key, TaskName name, asio::awaitable<T> future) {
    spawn(detail::calling_task_executor(), std::move(key), name, std::move(future));
  }
  void spawn(const asio::any_io_executor& ex, K key, TaskName name, asio::awaitable<T> future) {
    auto [id, task] = set_.spawn_with_id(ex, name, std::move(future));
    std::shared_ptr<detail::TaskShared<T>> replaced;
    if (auto it = current_.find(key); it != current_.end()) {
      replaced = it->second.second;
      keys_.erase(it->second.first);
      it->second = {id, task};
    } else {
      current_.emplace(key, std::make_pair(id, task));
    }
    keys_.emplace(id, std::move(key));
    if (replaced) replaced->abort();
  }

  // The key and outcome of the next task to finish; tasks replaced under their key are skipped.
  // None when no task is left.
  asio::awaitable<std::optional<std::pair<K, TaskOutcome<T>>>> join_next() {
    for (;;) {
      auto next = co_await set_.join_next_with_id();
      if (!next) co_return std::nullopt;
      auto it = keys_.find(next->first);
      if (it == keys_.end()) continue;  // replaced
      K key = std::move(it->second);
      keys_.erase(it);
      current_.erase(key);
      co_return std::make_pair(std::move(key), std::move(next->second));
    }
  }

  // The key and outcome of a task that has finished, if any, without waiting.
  std::optional<std::pair<K, TaskOutcome<T>>> try_join_next() {
    for (;;) {
      auto next = set_.try_join_next_with_id();
      if (!next) return std::nullopt;
      auto it = keys_.find(next->first);
      if (it == keys_.end()) continue;  // replaced
      K key = std::move(it->second);
      keys_.erase(it);
      current_.erase(key);
      return std::make_pair(std::move(key), std::move(next->second));
    }
  }
  // See `JoinSet::finished_event`.
  std::shared_ptr<AsyncEvent> finished_event() { return set_.finished_event(); }

  size_t size() const { return current_.size(); }
  bool contains(const K& key) const { return current_.count(key) > 0; }

 private:
  JoinSet<T> set_;
  std::unordered_map<K, std::pair<uint64_t, std::shared_ptr<detail::TaskShared<T>>>, Hash> current_;
  std::unordered_map<uint64_t, K> keys_;
};

// Runs `future` as a named task and waits for it. If the waiting is cancelled, the task is
// aborted. A failure of the task is logged and reported before it is returned; one without
// `ErrorMetadata` comes back as an `AlreadyReported` so that it is not reported again further up.
// An aborted task gives an `Error` rooted in `JoinError::Canceled`.
template <typename T>
asio::awaitable<T> try_join(TaskName name, asio::awaitable<T> future) {
  auto ex = co_await asio::this_coro::executor;
  auto handle = executor_spawn<T>(ex, name, std::move(future));
  struct AbortOnUnwind {
    JoinHandle<T>* h;
    bool armed = true;
    ~AbortOnUnwind() {
      if (armed) h->abort();
    }
  } guard{&handle};
  co_await handle.shared()->done->wait();
  guard.armed = false;
  auto outcome = detail::take_outcome(*handle.shared());
  if (outcome.is_canceled()) throw JoinError::canceled().to_error();
  if (outcome.is_error()) {
    errors::Error err("");
    try {
      std::rethrow_exception(outcome.error());
    } catch (...) {
      err = errors::current_exception_as_error();
    }
    errors::Error reported = co_await errors::recapture_stacktrace(std::move(err));
    throw reported;
  }
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(outcome.value());
  }
}

// Lets the work queued on the executor run before the calling task goes on. A task's resumption
// is queued as a continuation on the io_context under its strand, behind the work already queued
// there, and not posted through the strand: the strand would re-post itself as new work and wake
// an idle worker thread to take the task over, which costs more than the yield saves.
inline asio::awaitable<void> yield_to_executor() {
  auto ex = co_await asio::this_coro::executor;
  if (const auto* task = ex.target<TaskExecutor>()) {
    co_await asio::defer(task->inner().get_inner_executor().executor(), asio::use_awaitable);
  } else {
    co_await asio::post(ex, asio::use_awaitable);
  }
}

// Whether the current task has spent its cooperative budget: it yields before taking more.
inline bool budget_spent() {
  TaskContext* cur = current_task();
  return cur != nullptr && cur->budget <= 0;
}

// Takes one unit of the current task's cooperative budget (nothing outside a task).
inline void take_budget_unit() {
  if (TaskContext* cur = current_task()) --cur->budget;
}

// Takes one unit of the current task's cooperative budget; when the budget is spent the task first
// yields once to the executor (the next resumption refills it), so a long run of ready work never
// starves other tasks. Coroutines that take a unit per item may inline these two steps, so that
// an item costs no coroutine of its own.
inline asio::awaitable<void> consume_budget() {
  if (budget_spent()) co_await yield_to_executor();
  take_budget_unit();
}

// A stream is anything with `asio::awaitable<std::optional<Item>> next()` (none at its end).
// Each item taken through a CoopStream costs one unit of the task's cooperative budget; when the
// budget is spent the task yields to the executor before taking the next item.
template <typename Stream>
class CoopStream {
 public:
  explicit CoopStream(Stream inner) : inner_(std::move(inner)) {}

  auto next() -> decltype(std::declval<Stream&>().next()) {
    if (!budget_taken_) {
      if (budget_spent()) co_await yield_to_executor();
      take_budget_unit();
      budget_taken_ = true;
    }
    auto item = co_await inner_.next();
    budget_taken_ = false;
    co_return item;
  }

  Stream& inner() { return inner_; }

 private:
  Stream inner_;
  bool budget_taken_ = false;
};

}  // namespace quorva::runtime
