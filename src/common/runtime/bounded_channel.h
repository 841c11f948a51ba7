#pragma once
// A bounded channel of items between one producer and one consumer, usable across threads.
//
// `send` waits while `capacity` items are queued and fails (handing the item back) once the
// receiver is gone; `recv` waits for the next item and answers none once the sender is gone and
// every queued item was taken. Either side may also block its thread instead of waiting as a
// coroutine (`send_blocking`, `recv_blocking`): a dedicated thread that feeds a library's pull
// callback, for instance. Dropping a side closes it.
//
// Waits complete through the waiting coroutine's own executor (sync.h), so a coroutine resumes on
// its task whichever thread made room or sent an item. Async waits are cancellable.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime/sync.h"

namespace quorva::runtime {

template <typename T>
struct BoundedState {
  explicit BoundedState(size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> items;
  bool sender_gone = false;
  bool receiver_gone = false;
  Notify room;       // the receiver took an item or went away
  Notify available;  // an item arrived or the sender went away
};

template <typename T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<BoundedState<T>> s) : s_(std::move(s)) {}
  BoundedSender(BoundedSender&&) noexcept = default;
  BoundedSender& operator=(BoundedSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BoundedSender() { close(); }

  // Waits for room; gives the item back when the receiver is gone.
  asio::awaitable<std::optional<T>> send(T item) {
    for (;;) {
      std::shared_ptr<AsyncEvent> wake;
      {
        std::unique_lock lock(s_->mu);
        if (s_->receiver_gone) co_return std::optional<T>(std::move(item));
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(item));
          lock.unlock();
          wake_receiver();
          co_return std::nullopt;
        }
        // Taken under the lock, so that a receive after this check sets this very event.
        wake = s_->room.event();
      }
      co_await wake->wait();
      s_->room.consume(wake);
    }
  }

  // The same, blocking the calling thread.
  std::optional<T> send_blocking(T item) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
    if (s_->receiver_gone) return item;
    s_->items.push_back(std::move(item));
    lock.unlock();
    wake_receiver();
    return std::nullopt;
  }

  // Ends the stream: the receiver takes what was sent, then the end. Closing again is harmless.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_gone = true;
    }
    wake_receiver();
    s_.reset();
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  void wake_receiver() {
    s_->available.notify();
    s_->cv.notify_all();
  }
  std::shared_ptr<BoundedState<T>> s_;
};

template <typename T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<BoundedState<T>> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BoundedReceiver() { close(); }

  // The next item, or none once the sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      std::shared_ptr<AsyncEvent> wake;
      {
        std::unique_lock lock(s_->mu);
        if (!s_->items.empty()) {
          T item = std::move(s_->items.front());
          s_->items.pop_front();
          lock.unlock();
          wake_sender();
          co_return std::optional<T>(std::move(item));
        }
        if (s_->sender_gone) co_return std::nullopt;
        wake = s_->available.event();
      }
      co_await wake->wait();
      s_->available.consume(wake);
    }
  }

  // The same, blocking the calling thread.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->sender_gone; });
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    lock.unlock();
    wake_sender();
    return item;
  }

  // No more items are taken: queued ones are dropped and sends fail from now on.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->items);
    }
    wake_sender();
    s_.reset();
  }

 private:
  void wake_sender() {
    s_->room.notify();
    s_->cv.notify_all();
  }
  std::shared_ptr<BoundedState<T>> s_;
};

template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<BoundedState<T>>(capacity);
  return {BoundedSender<T>(s), BoundedReceiver<T>(s)};
}

}  // namespace quorva::runtime
