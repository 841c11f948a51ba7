#pragma once
// The channels between the isolate clients, the scheduler and the worker threads.
//
//   - `Mpsc<T>`: any number of senders, one receiver; the stream ends once every sender is gone
//     and it is empty. Closing the receiver drops what is queued and refuses later sends (the
//     item comes back to the sender). Used for nested calls (the high-priority channel) and for
//     the workers' completions.
//   - `WorkerChannel`: one work item at a time from the scheduler to one worker thread, which
//     looks at the next item before it takes it.
//
// Every wait goes through `runtime::Notify`, so a coroutine resumes on its own executor whichever
// thread sends; the event of a wait is taken before the state is checked, so no send between the
// check and the wait is missed.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::isolate {

template <typename T>
class Mpsc {
  struct State {
    std::mutex mu;
    std::deque<T> items;
    size_t senders = 1;
    bool closed = false;
    runtime::Notify notify;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(const Sender& o) : s_(o.s_) {
      if (s_) {
        std::lock_guard lock(s_->mu);
        ++s_->senders;
      }
    }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Gives the item back when the receiver has closed.
    std::optional<T> send(T item) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) return std::optional<T>(std::move(item));
        s_->items.push_back(std::move(item));
      }
      s_->notify.notify();
      return std::nullopt;
    }
    bool is_closed() const {
      std::lock_guard lock(s_->mu);
      return s_->closed;
    }

   private:
    void release() {
      if (!s_) return;
      bool last;
      {
        std::lock_guard lock(s_->mu);
        last = --s_->senders == 0;
      }
      if (last) s_->notify.notify();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
      close();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Receiver() { close(); }

    std::optional<T> try_recv() {
      std::lock_guard lock(s_->mu);
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      return std::optional<T>(std::move(item));
    }
    // No sender is left and nothing is queued.
    bool ended() const {
      std::lock_guard lock(s_->mu);
      return s_->senders == 0 && s_->items.empty();
    }
    // The next item; none once the stream has ended.
    runtime::Future<std::optional<T>> recv() {
      for (;;) {
        std::shared_ptr<runtime::AsyncEvent> ev = s_->notify.event();
        if (auto item = try_recv()) co_return item;
        if (ended()) co_return std::nullopt;
        co_await ev->wait();
        s_->notify.consume(ev);
      }
    }
    // For a wait on several sources: the event that the next send (or the last sender's going)
    // sets. Take it before checking, and `consume` it after the wait.
    std::shared_ptr<runtime::AsyncEvent> event() { return s_->notify.event(); }
    void consume(const std::shared_ptr<runtime::AsyncEvent>& ev) { s_->notify.consume(ev); }

    // Drops what is queued and refuses later sends.
    void close() { (void)close_taking(); }
    // Refuses later sends and hands over what was still queued.
    std::deque<T> close_taking() {
      std::deque<T> dropped;
      if (!s_) return dropped;
      {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        dropped.swap(s_->items);
      }
      s_.reset();
      return dropped;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// One slot from the scheduler to a worker.
template <typename Item>
class WorkerChannel {
  struct State {
    std::mutex mu;
    std::optional<Item> slot;
    bool sender_gone = false;
    bool receiver_gone = false;
    runtime::Notify notify;
  };

 public:
  enum class SendResult { Sent, Full, Closed };

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      release();
      s_ = std::move(o.s_);
      return *this;
    }
    ~Sender() { release(); }

    // Puts the item in without waiting (moving from it only when sent).
    SendResult try_send(Item& item) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->receiver_gone) return SendResult::Closed;
        if (s_->slot) return SendResult::Full;
        s_->slot.emplace(std::move(item));
      }
      s_->notify.notify();
      return SendResult::Sent;
    }

   private:
    void release() {
      if (!s_) return;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_gone = true;
      }
      s_->notify.notify();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::optional<Item> dropped;
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->slot);
    }

    // The item at the head, left in place; null when there is none. Valid until `take`.
    Item* peek() {
      std::lock_guard lock(s_->mu);
      return s_->slot ? &*s_->slot : nullptr;
    }
    Item take() {
      std::lock_guard lock(s_->mu);
      Item out = std::move(*s_->slot);
      s_->slot.reset();
      return out;
    }
    bool closed_and_empty() const {
      std::lock_guard lock(s_->mu);
      return s_->sender_gone && !s_->slot;
    }
    // Completes once an item is at the head or the channel is closed and empty.
    runtime::Future<void> ready() {
      for (;;) {
        std::shared_ptr<runtime::AsyncEvent> ev = s_->notify.event();
        {
          std::lock_guard lock(s_->mu);
          if (s_->slot || s_->sender_gone) co_return;
        }
        co_await ev->wait();
        s_->notify.consume(ev);
      }
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace quorva::isolate
