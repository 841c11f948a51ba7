#pragma once
// LocalTaskSet<T>: coroutines driven by the one task that owns the set.
//
// A member is started on the owner's executor (its strand), not as a task of its own: members
// and their owner interleave at their waiting points and never run in parallel with each other.
// Nothing is spawned on the runtime per member; members run under the owner's name, monitor,
// logging span and error-tracking context. Outcomes come back in the order members finish.
//
// Every call is made on the owner's executor. Dropping the set cancels every member still
// running (terminal cancellation: each stops at its current waiting point, or at its next one
// when what it waits on cannot be cancelled) and forgets their outcomes.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/runtime/join_set.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

template <typename T>
class LocalTaskSet {
 public:
  // `ex` is the owner's executor (`co_await asio::this_coro::executor` in the owner).
  explicit LocalTaskSet(asio::any_io_executor ex)
      : ex_(std::move(ex)), state_(std::make_shared<State>()) {}
  LocalTaskSet(const LocalTaskSet&) = delete;
  LocalTaskSet& operator=(const LocalTaskSet&) = delete;
  ~LocalTaskSet() { abort_all(); }

  // Starts `future` as a member. It runs at once, up to its first waiting point, when the caller
  // is on the owner's executor.
  void spawn(asio::awaitable<T> future) {
    const uint64_t id = state_->next_id++;
    auto member = std::make_shared<Member>();
    state_->running.emplace(id, member);
    asio::co_spawn(ex_, run_member(state_, id, std::move(future)),
                   asio::bind_cancellation_slot(member->signal.slot(),
                                                // Keeps the signal alive while the member runs.
                                                [member](std::exception_ptr) {}));
  }

  // Members started and not yet joined (finished or running).
  size_t size() const { return state_->running.size() + state_->finished.size(); }
  bool empty() const { return size() == 0; }

  // The outcome of a member that has finished, if any, without waiting.
  std::optional<TaskOutcome<T>> try_join_next() {
    State& s = *state_;
    if (s.finished.empty()) return std::nullopt;
    TaskOutcome<T> outcome = std::move(s.finished.front());
    s.finished.pop_front();
    if (s.finished.empty()) s.wake = AsyncEvent::make();
    return outcome;
  }

  // An event set while a finished member waits to be joined, for a wait on several sources
  // (`AsyncEvent::wait_any`). Ask again after joining: a joined set hands out a fresh event.
  std::shared_ptr<AsyncEvent> finished_event() const { return state_->wake; }

  // The outcome of the next member to finish; none at once when the set is empty.
  asio::awaitable<std::optional<TaskOutcome<T>>> join_next() {
    for (;;) {
      if (std::optional<TaskOutcome<T>> next = try_join_next()) co_return next;
      if (empty()) co_return std::nullopt;
      std::shared_ptr<AsyncEvent> wake = state_->wake;
      co_await wake->wait();
    }
  }

  // Cancels every running member; their outcomes are never returned.
  void abort_all() {
    if (!state_) return;
    std::vector<std::shared_ptr<Member>> members;
    for (auto& [id, member] : state_->running) members.push_back(member);
    state_->running.clear();
    if (members.empty()) return;
    // Inline on the owner's executor; signals are only ever emitted there.
    asio::dispatch(ex_, [members = std::move(members)] {
      for (const std::shared_ptr<Member>& m : members)
        m->signal.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  struct Member {
    asio::cancellation_signal signal;
  };
  struct State {
    uint64_t next_id = 0;
    std::map<uint64_t, std::shared_ptr<Member>> running;
    std::deque<TaskOutcome<T>> finished;  // completion order
    // Set while `finished` is not empty.
    std::shared_ptr<AsyncEvent> wake = AsyncEvent::make();
  };

  // The member's outcome lands in the set, unless the member was aborted (or the set is gone).
  static asio::awaitable<void> run_member(std::weak_ptr<State> weak, uint64_t id,
                                          asio::awaitable<T> future) {
    std::optional<TaskOutcome<T>> outcome;
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(future);
        outcome.emplace(TaskOutcome<T>::of_value(std::monostate{}));
      } else {
        T value = co_await std::move(future);
        outcome.emplace(TaskOutcome<T>::of_value(std::move(value)));
      }
    } catch (...) {
      outcome.emplace(TaskOutcome<T>::of_error(std::current_exception()));
    }
    std::shared_ptr<State> s = weak.lock();
    if (!s || s->running.erase(id) == 0) co_return;
    s->finished.push_back(std::move(*outcome));
    s->wake->set();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
};

}  // namespace quorva::runtime
