#pragma once
// A bounded first-in first-out channel with any number of senders and one receiver.
//
// `send` waits while the channel is full; it fails (giving the item back) once the receiver is
// gone. `recv` waits while the channel is empty; it returns none once every sender is gone and
// every item was taken. Senders are copyable; dropping (or closing) the last one ends the stream.
// Any thread may send or receive; waits are cancellable. A dedicated thread that feeds a library's
// pull callback may block instead of waiting as a coroutine (`send_blocking`, `recv_blocking`).
// An unbounded channel (`unbounded_channel`) is the same without a limit: its `try_send` never
// reports `Full`, so sending never waits.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error/error.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

template <typename T>
struct BoundedChannelState {
  explicit BoundedChannelState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;  // the same wakes, for threads that block
  size_t capacity;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_gone = false;
  Notify item_or_end;  // woken on every item and when the last sender leaves
  Notify room;         // woken when a place frees up or the receiver leaves
  // Set when the receiver leaves; made on the first ask (`BoundedSender::receiver_gone_event`).
  std::shared_ptr<AsyncEvent> receiver_left;
};

enum class TrySendStatus { Sent, Full, Closed };

template <typename T>
class BoundedSender {
 public:
  explicit BoundedSender(std::shared_ptr<BoundedChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  BoundedSender(const BoundedSender& o) : BoundedSender(o.s_) {}
  BoundedSender& operator=(const BoundedSender& o) {
    if (this != &o) {
      release();
      s_ = o.s_;
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
    return *this;
  }
  BoundedSender(BoundedSender&& o) noexcept : s_(std::move(o.s_)) {}
  BoundedSender& operator=(BoundedSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~BoundedSender() { release(); }

  // Places the item, waiting for room. Gives it back when the receiver is gone.
  asio::awaitable<std::optional<T>> send(T item) {
    for (;;) {
      std::shared_ptr<AsyncEvent> room;
      {
        std::lock_guard lock(s_->mu);
        if (s_->receiver_gone) co_return std::optional<T>(std::move(item));
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(item));
          s_->item_or_end.notify();
          s_->cv.notify_all();
          co_return std::nullopt;
        }
        room = s_->room.event();
      }
      co_await room->wait();
      s_->room.consume(room);
    }
  }
  // Places the item if there is room now; on `Full` or `Closed` the item stays with the caller.
  TrySendStatus try_send(T& item) {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return TrySendStatus::Closed;
    if (s_->items.size() >= s_->capacity) return TrySendStatus::Full;
    s_->items.push_back(std::move(item));
    s_->item_or_end.notify();
    s_->cv.notify_all();
    return TrySendStatus::Sent;
  }
  // Places items from the front of `items`, in order, while there is room now: one lock and one
  // wake for the lot. Returns how many were placed (moved from); the rest stay with the caller. A
  // closed channel places none.
  template <typename It>
  size_t try_send_some(It first, It last) {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return 0;
    size_t placed = 0;
    for (; first != last && s_->items.size() < s_->capacity; ++first, ++placed) {
      s_->items.push_back(std::move(*first));
    }
    if (placed > 0) {
      s_->item_or_end.notify();
      s_->cv.notify_all();
    }
    return placed;
  }
  // Places the item, blocking the calling thread for room. Gives it back when the receiver is gone.
  std::optional<T> send_blocking(T item) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
    if (s_->receiver_gone) return item;
    s_->items.push_back(std::move(item));
    s_->item_or_end.notify();
    s_->cv.notify_all();
    return std::nullopt;
  }
  // The event that a freed place (or the receiver's leaving) sets, for a wait on several sources
  // (`AsyncEvent::wait_any`) after `try_send` reported `Full`; set already when there is room or
  // the receiver is gone.
  std::shared_ptr<AsyncEvent> room_event() {
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone || s_->items.size() < s_->capacity) {
      auto set = AsyncEvent::make();
      set->set();
      return set;
    }
    // A wake already used up by an earlier send is not a new one.
    std::shared_ptr<AsyncEvent> ev = s_->room.event();
    if (ev->is_set()) {
      s_->room.consume(ev);
      ev = s_->room.event();
    }
    return ev;
  }
  // Drops this sender now, as its destructor would. Closing again is harmless.
  void close() { release(); }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  // The event that the receiver's leaving (closing, refusing sends or being dropped) sets; set
  // already when it has left. For a wait on several sources (`AsyncEvent::wait_any`).
  std::shared_ptr<AsyncEvent> receiver_gone_event() const {
    if (!s_) {
      auto set = AsyncEvent::make();
      set->set();
      return set;
    }
    std::shared_ptr<AsyncEvent> ev;
    bool gone = false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_left) s_->receiver_left = AsyncEvent::make();
      ev = s_->receiver_left;
      gone = s_->receiver_gone;
    }
    if (gone) ev->set();
    return ev;
  }

 private:
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) {
        s_->item_or_end.notify();
        s_->cv.notify_all();
      }
    }
    s_.reset();
  }
  std::shared_ptr<BoundedChannelState<T>> s_;
};

template <typename T>
class BoundedReceiver {
 public:
  explicit BoundedReceiver(std::shared_ptr<BoundedChannelState<T>> s) : s_(std::move(s)) {}
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  BoundedReceiver& operator=(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { close(); }

  // The next item; none once every sender is gone and nothing is left.
  // The wait holds the channel itself, never the receiver: a receiver dropped while a wait is
  // pending (its owner gone, the wait cancelled) leaves the wait nothing freed to touch; it ends
  // with the senders.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<BoundedChannelState<T>> s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      std::shared_ptr<AsyncEvent> wake;
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) {
          T item = std::move(s->items.front());
          s->items.pop_front();
          s->room.notify();
          s->cv.notify_all();
          co_return std::optional<T>(std::move(item));
        }
        if (s->senders == 0) co_return std::nullopt;
        wake = s->item_or_end.event();
      }
      co_await wake->wait();
      s->item_or_end.consume(wake);
    }
  }
  // The next item, blocking the calling thread; none once every sender is gone and nothing is left.
  std::optional<T> recv_blocking() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->room.notify();
    s_->cv.notify_all();
    return item;
  }
  // An item if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->room.notify();
    s_->cv.notify_all();
    return item;
  }
  // The event that the next item (or the end) sets, for a wait on several sources
  // (`AsyncEvent::wait_any`); set already when an item is queued or the stream has ended.
  std::shared_ptr<AsyncEvent> ready_event() {
    std::lock_guard lock(s_->mu);
    if (!s_->items.empty() || s_->senders == 0) {
      auto set = AsyncEvent::make();
      set->set();
      return set;
    }
    // A wake already taken (its item received through `try_recv`) is not a new one.
    std::shared_ptr<AsyncEvent> ev = s_->item_or_end.event();
    if (ev->is_set()) {
      s_->item_or_end.consume(ev);
      ev = s_->item_or_end.event();
    }
    return ev;
  }
  // Whether every sender is gone and nothing is left.
  bool is_finished() const {
    std::lock_guard lock(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  // Refuses further sends; what is queued is dropped.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::shared_ptr<AsyncEvent> left;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->items);
      left = s_->receiver_left;
      s_->room.notify();
      s_->cv.notify_all();
    }
    if (left) left->set();
    s_.reset();
  }
  // Refuses further sends as `close` does, but keeps what is queued: `recv` still hands it out,
  // then reports the end once every sender is gone.
  void refuse_sends() {
    if (!s_) return;
    std::shared_ptr<AsyncEvent> left;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      left = s_->receiver_left;
      s_->room.notify();
      s_->cv.notify_all();
    }
    if (left) left->set();
  }

 private:
  std::shared_ptr<BoundedChannelState<T>> s_;
};

// A channel with room for `capacity` items (at least 1).
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(size_t capacity) {
  if (capacity == 0) throw errors::Error("Condition failed: `capacity > 0`");
  auto s = std::make_shared<BoundedChannelState<T>>(capacity);
  BoundedSender<T> tx(s);
  return {std::move(tx), BoundedReceiver<T>(std::move(s))};
}

// A channel without a bound: `try_send` only fails when the receiver is gone.
template <typename T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> unbounded_channel() {
  return bounded_channel<T>(std::numeric_limits<size_t>::max());
}

}  // namespace quorva::runtime
