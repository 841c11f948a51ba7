#pragma once
// A single-value broadcast cell: one writer, any number of receivers. The cell holds only its
// latest value and a version; each receiver remembers the version it last looked at and can wait
// until the value has changed since then. A slow receiver sees only the newest value.
//
//   auto [tx, rx] = watch(0);
//   tx.send(5);                       // false when no receiver is left
//   co_await rx.changed();            // true: a newer value; false: the sender is gone
//   int v = rx.borrow_and_update();
//
// Any thread may send or wait; waits are cancellable.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/runtime/sync.h"

namespace quorva::runtime {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;                // guarded by mu
  uint64_t version = 0;   // guarded by mu
  bool sender_gone = false;
  size_t receivers = 0;
  // Set by the next change or by the sender leaving.
  std::shared_ptr<AsyncEvent> next = AsyncEvent::make();

  // Under `mu`: the event to set once the lock is released.
  std::shared_ptr<AsyncEvent> bump_locked() {
    ++version;
    return std::exchange(next, AsyncEvent::make());
  }
};

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<WatchState<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  WatchReceiver(const WatchReceiver& o) : WatchReceiver(o.s_, o.seen_) {}
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      seen_ = o.seen_;
      std::lock_guard lock(s_->mu);
      ++s_->receivers;
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // The current value, without marking it seen.
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // Makes the next `changed` return at once.
  void mark_changed() { seen_ = ~uint64_t{0}; }

  // Completes with true once the value differs in version from the one last seen (at once when
  // it already does), marking it seen; with false once the sender is gone and nothing newer came.
  asio::awaitable<bool> changed() {
    for (;;) {
      std::shared_ptr<AsyncEvent> next;
      {
        std::lock_guard lock(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return true;
        }
        if (s_->sender_gone) co_return false;
        next = s_->next;
      }
      co_await next->wait();
    }
  }

  // Waits until `pred(value)` holds, testing the current value first and then every newer one;
  // returns that value, marked seen. None once the sender is gone (having tested the last value).
  template <typename Pred>
  asio::awaitable<std::optional<T>> wait_for(Pred pred) {
    for (;;) {
      std::shared_ptr<AsyncEvent> next;
      {
        std::lock_guard lock(s_->mu);
        seen_ = s_->version;
        if (pred(static_cast<const T&>(s_->value))) co_return std::optional<T>(s_->value);
        if (s_->sender_gone) co_return std::nullopt;
        next = s_->next;
      }
      co_await next->wait();
    }
  }

 private:
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
    s_.reset();
  }
  std::shared_ptr<WatchState<T>> s_;
  uint64_t seen_;
};

template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers. Fails (false, the value unchanged) when no
  // receiver is left.
  bool send(T value) {
    std::shared_ptr<AsyncEvent> fired;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) return false;
      s_->value = std::move(value);
      fired = s_->bump_locked();
    }
    fired->set();
    return true;
  }
  // Changes the value in place and wakes the receivers, whether or not any is left.
  void send_modify(const std::function<void(T&)>& modify) {
    std::shared_ptr<AsyncEvent> fired;
    {
      std::lock_guard lock(s_->mu);
      modify(s_->value);
      fired = s_->bump_locked();
    }
    fired->set();
  }
  T borrow() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }
  // A receiver that has seen the current value: its first `changed` waits for the next one.
  WatchReceiver<T> subscribe() const {
    uint64_t version;
    {
      std::lock_guard lock(s_->mu);
      version = s_->version;
    }
    return WatchReceiver<T>(s_, version);
  }
  size_t receiver_count() const {
    std::lock_guard lock(s_->mu);
    return s_->receivers;
  }
  // Ends the cell for the receivers: their waits return false once they have seen the last value.
  void close() {
    if (!s_) return;
    std::shared_ptr<AsyncEvent> fired;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
      fired = std::exchange(s_->next, AsyncEvent::make());
    }
    fired->set();
    s_.reset();
  }

 private:
  std::shared_ptr<WatchState<T>> s_;
};

// A cell holding `initial`, with one receiver that has seen it.
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<WatchState<T>>(std::move(initial));
  WatchReceiver<T> rx(s, 0);
  return {WatchSender<T>(std::move(s)), std::move(rx)};
}

}  // namespace quorva::runtime
