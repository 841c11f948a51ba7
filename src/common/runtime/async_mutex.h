#pragma once
// An asynchronous mutex: `lock` waits (without blocking a thread) until the mutex is free, and the
// returned guard frees it when destroyed. Waiters are served first come, first served. A waiter
// whose wait is cancelled leaves the queue.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "common/runtime/sync.h"

namespace quorva::runtime {

class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    std::deque<std::shared_ptr<AsyncEvent>> waiters;
    // Hands the mutex to the next live waiter, or frees it.
    void release() {
      std::shared_ptr<AsyncEvent> next;
      {
        std::lock_guard lock(mu);
        if (waiters.empty()) {
          locked = false;
          return;
        }
        next = std::move(waiters.front());
        waiters.pop_front();
      }
      next->set();
    }
  };

 public:
  class Guard {
   public:
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (s_) s_->release();
    }

   private:
    std::shared_ptr<State> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}

  asio::awaitable<Guard> lock() {
    std::shared_ptr<AsyncEvent> turn;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->locked) {
        s_->locked = true;
        co_return Guard(s_);
      }
      turn = AsyncEvent::make();
      s_->waiters.push_back(turn);
    }
    try {
      co_await turn->wait();
    } catch (...) {
      // Cancelled: leave the queue, or pass on a turn that was handed over meanwhile.
      bool handed_over = false;
      {
        std::lock_guard lock(s_->mu);
        auto it = std::find(s_->waiters.begin(), s_->waiters.end(), turn);
        if (it != s_->waiters.end()) {
          s_->waiters.erase(it);
        } else {
          handed_over = true;
        }
      }
      if (handed_over) s_->release();
      throw;
    }
    co_return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace quorva::runtime
