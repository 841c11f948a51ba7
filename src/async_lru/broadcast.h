#pragma once
// A broadcast channel of capacity 1: one sender, any number of receivers, each receiver gets every
// message sent after it was made, as long as it keeps up (with capacity 1, a receiver that misses
// a message because a newer one replaced it is told it lagged).
//
// A receiver can be duplicated (`clone`): the duplicate starts where its source stands, so it
// still receives the messages its source has not consumed, even ones sent before the duplicate
// was made. This is what lets the async cache hand a late joiner a copy of the receiver it keeps
// for a computation in flight and still deliver a result that was sent in between.
//
// When the sender goes away, receivers first get what is left for them, then `Closed`.
// Thread-safe; waits complete on the waiting coroutine's own executor and can be cancelled.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "common/runtime/sync.h"

namespace quorva::async_lru {

namespace broadcast_detail {

template <typename T>
struct State {
  std::mutex mu;
  // Messages sent so far; the latest is kept in `latest`.
  uint64_t sent = 0;
  std::optional<T> latest;
  bool closed = false;
  size_t receivers = 0;
  // Set (and replaced) at every send and at close.
  std::shared_ptr<runtime::AsyncEvent> changed = runtime::AsyncEvent::make();

  void wake_locked() {
    auto ev = std::exchange(changed, runtime::AsyncEvent::make());
    ev->set();
  }
};

}  // namespace broadcast_detail

enum class RecvError {
  // The sender is gone and nothing is left to receive.
  Closed,
  // Messages were replaced before this receiver took them; the next receive gives the latest.
  Lagged,
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<broadcast_detail::State<T>> s) : s_(std::move(s)) {}
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  BroadcastSender(const BroadcastSender&) = delete;
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() { close(); }

  // Publishes `message`; returns the number of receivers that can see it (0: nobody listened, the
  // message is dropped).
  size_t send(T message) {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    if (s_->receivers == 0) return 0;
    s_->latest.emplace(std::move(message));
    ++s_->sent;
    s_->wake_locked();
    return s_->receivers;
  }

 private:
  void close() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->wake_locked();
    s_.reset();
  }
  std::shared_ptr<broadcast_detail::State<T>> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<broadcast_detail::State<T>> s, uint64_t next)
      : s_(std::move(s)), next_(next) {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A receiver positioned where this one is.
  BroadcastReceiver clone() const { return BroadcastReceiver(s_, next_); }

  // The next message, or why there is none. A copy of the message: every receiver gets its own.
  boost::asio::awaitable<std::variant<T, RecvError>> recv() {
    for (;;) {
      std::shared_ptr<runtime::AsyncEvent> changed;
      {
        std::lock_guard lock(s_->mu);
        if (auto r = try_take_locked()) co_return std::move(*r);
        changed = s_->changed;
      }
      co_await changed->wait();
    }
  }

  // The next message if one is there now; none while the channel is open and empty.
  std::optional<std::variant<T, RecvError>> try_recv() {
    std::lock_guard lock(s_->mu);
    return try_take_locked();
  }

 private:
  std::optional<std::variant<T, RecvError>> try_take_locked() {
    auto& s = *s_;
    if (s.sent > next_) {
      if (s.sent - next_ > 1) {
        next_ = s.sent - 1;
        return std::variant<T, RecvError>(RecvError::Lagged);
      }
      next_ = s.sent;
      return std::variant<T, RecvError>(std::in_place_index<0>, *s.latest);
    }
    if (s.closed) return std::variant<T, RecvError>(RecvError::Closed);
    return std::nullopt;
  }
  void release() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
    // The last receiver frees what it would have read.
    if (s_->receivers == 0) s_->latest.reset();
    s_.reset();
  }

  std::shared_ptr<broadcast_detail::State<T>> s_;
  uint64_t next_;
};

// A channel with one sender and one receiver; further receivers are clones.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast() {
  auto s = std::make_shared<broadcast_detail::State<T>>();
  return {BroadcastSender<T>(s), BroadcastReceiver<T>(s, 0)};
}

}  // namespace quorva::async_lru
