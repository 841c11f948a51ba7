#pragma once
// Small synchronisation helpers shared by the runtime and the components on it:
//   - AsyncEvent: a one-shot, thread-safe event that coroutines can wait for;
//   - OneShotSender / OneShotReceiver: a one-value channel usable across threads;
//   - UnboundedChannel (common::sync::spsc): an unbounded channel with one producer, whose
//     `close` ends the stream for the consumer;
//   - split reader-writer lock (common::sync::split_rw_lock): a Writer half that alone changes
//     the value and any number of Reader halves.
// Waits complete through the waiting handler's own executor, so a coroutine always resumes on
// its task's strand whichever thread sets the event.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace quorva::runtime {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------
// A one-shot event. `set` wakes every waiter, now and later. Waits are cancellable (they then
// complete with operation_aborted). Always held by shared_ptr (`AsyncEvent::make()`).
class AsyncEvent : public std::enable_shared_from_this<AsyncEvent> {
 public:
  static std::shared_ptr<AsyncEvent> make() { return std::shared_ptr<AsyncEvent>(new AsyncEvent()); }

  void set() {
    std::map<uint64_t, std::unique_ptr<WaiterBase>> waiters;
    {
      std::lock_guard lock(mu_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& [id, w] : waiters) w->complete({});
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  // Waits registered and not yet completed (diagnostics).
  size_t waiter_count() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // Completion signature void(error_code): success once set, operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { this->initiate(std::move(handler)); }, token);
  }
  // Throws operation_aborted (a system_error) when cancelled.
  asio::awaitable<void> wait() { co_await async_wait(asio::use_awaitable); }

  // Completes once any of `events` is set (at once when one already is, or when there is none).
  // The events still unset are left without a waiter, so a loop that waits on several sources
  // costs no task and no cancellation per turn. Cancelling the wait completes it with
  // operation_aborted.
  template <typename Token>
  static auto async_wait_any(std::vector<std::shared_ptr<AsyncEvent>> events, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [events = std::move(events)](auto handler) mutable {
          initiate_any(std::move(events), std::move(handler));
        },
        token);
  }
  // Throws operation_aborted (a system_error) when cancelled.
  static asio::awaitable<void> wait_any(std::vector<std::shared_ptr<AsyncEvent>> events) {
    co_await async_wait_any(std::move(events), asio::use_awaitable);
  }

 private:
  AsyncEvent() = default;

  struct WaiterBase {
    virtual ~WaiterBase() = default;
    virtual void complete(boost::system::error_code ec) = 0;
  };
  template <typename Handler>
  struct Waiter final : WaiterBase {
    using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
    using Work = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                    asio::execution::outstanding_work.tracked))>;
    explicit Waiter(Handler h)
        : work(asio::prefer(asio::get_associated_executor(h, asio::system_executor()),
                            asio::execution::outstanding_work.tracked)),
          handler(std::move(h)) {}
    void complete(boost::system::error_code ec) override {
      // The slot is cleared on the handler's own executor, where a cancellation may be emitted.
      // `work` keeps that executor's context running until this waiter is gone, so a context
      // that belongs to another thread cannot be destroyed under us. Deferred, not posted: set
      // from a thread of the waiter's own context, the waiter runs on that thread as soon as the
      // current handler ends instead of waking another thread for it (the context still hands
      // queued work to idle threads when more than one handler is waiting).
      asio::defer(work, [h = std::move(handler), ec]() mutable {
        auto slot = asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::move(h)(ec);
      });
    }
    Work work;
    Handler handler;
  };

  template <typename Handler>
  void initiate(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lock(mu_);
    if (set_) {
      lock.unlock();
      Waiter<Handler>(std::move(handler)).complete({});
      return;
    }
    uint64_t id = next_id_++;
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type_t) {
        if (auto self = weak.lock()) self->cancel_waiter(id);
      });
    }
    waiters_.emplace(id, std::make_unique<Waiter<Handler>>(std::move(handler)));
  }

  // One `wait_any`: the caller's waiter, taken by whichever event (or cancellation) comes first,
  // and where the wait is registered, so that the first completion can withdraw the rest.
  struct AnyState {
    std::mutex mu;
    std::unique_ptr<WaiterBase> target;
    std::vector<std::pair<std::weak_ptr<AsyncEvent>, uint64_t>> registrations;
  };
  struct AnyMember final : WaiterBase {
    explicit AnyMember(std::shared_ptr<AnyState> s) : state(std::move(s)) {}
    void complete(boost::system::error_code ec) override { fire_any(state, ec); }
    std::shared_ptr<AnyState> state;
  };

  // Called with no event's lock held.
  static void fire_any(const std::shared_ptr<AnyState>& state, boost::system::error_code ec) {
    std::unique_ptr<WaiterBase> target;
    std::vector<std::pair<std::weak_ptr<AsyncEvent>, uint64_t>> registrations;
    {
      std::lock_guard lock(state->mu);
      target = std::move(state->target);
      registrations.swap(state->registrations);
    }
    if (!target) return;
    for (auto& [weak, id] : registrations) {
      if (auto event = weak.lock()) event->remove_waiter(id);
    }
    target->complete(ec);
  }

  template <typename Handler>
  static void initiate_any(std::vector<std::shared_ptr<AsyncEvent>> events, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto state = std::make_shared<AnyState>();
    state->target = std::make_unique<Waiter<Handler>>(std::move(handler));
    if (events.empty()) {
      fire_any(state, {});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<AnyState>(state)](asio::cancellation_type_t) {
        if (auto s = weak.lock()) fire_any(s, asio::error::operation_aborted);
      });
    }
    for (const std::shared_ptr<AsyncEvent>& event : events) {
      uint64_t id = 0;
      bool already_set;
      {
        std::lock_guard lock(event->mu_);
        already_set = event->set_;
        if (!already_set) {
          id = event->next_id_++;
          event->waiters_.emplace(id, std::make_unique<AnyMember>(state));
        }
      }
      if (already_set) {
        // Completed here, outside the event's lock.
        fire_any(state, {});
        return;
      }
      bool done;
      {
        std::lock_guard lock(state->mu);
        done = state->target == nullptr;
        if (!done) state->registrations.emplace_back(event, id);
      }
      if (done) {
        // Completed meanwhile (by an event set on another thread, or a cancellation).
        event->remove_waiter(id);
        return;
      }
    }
  }

  // Unregisters a waiter and hands it over (none when it already completed or was withdrawn).
  std::unique_ptr<WaiterBase> take_waiter(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return nullptr;
    std::unique_ptr<WaiterBase> w = std::move(it->second);
    waiters_.erase(it);
    return w;
  }
  // Drops a waiter without completing it.
  void remove_waiter(uint64_t id) { take_waiter(id); }

  void cancel_waiter(uint64_t id) {
    if (std::unique_ptr<WaiterBase> w = take_waiter(id)) w->complete(asio::error::operation_aborted);
  }

  mutable std::mutex mu_;
  bool set_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::unique_ptr<WaiterBase>> waiters_;
};

// A re-armable wake-up: `notify` wakes the current waiters, or the next wait if nobody waits.
// Used under a channel's own lock discipline (see UnboundedChannel).
class Notify {
 public:
  Notify() : event_(AsyncEvent::make()) {}
  void notify() {
    std::lock_guard lock(mu_);
    event_->set();
  }
  // Waits for a notify that happens after the last completed wait.
  asio::awaitable<void> wait() {
    std::shared_ptr<AsyncEvent> ev = event();
    co_await ev->wait();
    consume(ev);
  }

  // The event that the next notify sets, for a wait on several sources (`AsyncEvent::wait_any`);
  // `consume` it once that wait has completed, as `wait` does with its own.
  std::shared_ptr<AsyncEvent> event() {
    std::lock_guard lock(mu_);
    return event_;
  }
  // After a wait on `ev` (from `event`) completed for any reason: a notify it received counts as
  // seen, one still to come wakes the next wait.
  void consume(const std::shared_ptr<AsyncEvent>& ev) {
    std::lock_guard lock(mu_);
    if (event_ == ev && ev->is_set()) event_ = AsyncEvent::make();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<AsyncEvent> event_;
};

// ---------------------------------------------------------------------------------------------
// One-shot channel.
template <typename T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::shared_ptr<AsyncEvent> ready = AsyncEvent::make();
  // Set when the receiver goes; made only when a sender asks for it (`closed_event`).
  std::shared_ptr<AsyncEvent> closed;
};

template <typename T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneShotSender() { release(); }
  // Gives the value back when the receiver is gone.
  std::optional<T> send(T value) {
    auto s = std::move(s_);
    if (!s) return value;
    {
      std::lock_guard lock(s->mu);
      if (s->receiver_gone) return value;
      s->value.emplace(std::move(value));
      s->sender_gone = true;
    }
    s->ready->set();
    return std::nullopt;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }
  // An event set once the receiver is gone (at once when it is gone already, or when this sender
  // has sent or was moved from), so that the sending side can stop work nobody waits for.
  std::shared_ptr<AsyncEvent> closed_event() const {
    if (!s_) {
      auto done = AsyncEvent::make();
      done->set();
      return done;
    }
    std::shared_ptr<AsyncEvent> ev;
    bool gone;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->closed) s_->closed = AsyncEvent::make();
      ev = s_->closed;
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
      s_->sender_gone = true;
    }
    s_->ready->set();
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <typename T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!s_) return;
    std::shared_ptr<AsyncEvent> closed;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_gone = true;
      closed = s_->closed;
    }
    if (closed) closed->set();
  }
  // The value, or none when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    co_await s_->ready->wait();
    co_return take();
  }
  // Whether an outcome (value or sender gone) has arrived.
  bool ready() const { return s_->ready->is_set(); }
  // The value if it has arrived; none otherwise (also when the sender is gone).
  std::optional<T> try_recv() { return take(); }

 private:
  std::optional<T> take() {
    std::lock_guard lock(s_->mu);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <typename T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// common::sync::spsc: an unbounded channel with one producer.
template <typename T>
struct UnboundedState {
  std::mutex mu;
  std::deque<T> items;
  bool closed = false;
  Notify notify;
};

template <typename T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<UnboundedState<T>> s) : s_(std::move(s)) {}
  UnboundedSender(UnboundedSender&&) noexcept = default;
  UnboundedSender& operator=(UnboundedSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~UnboundedSender() { close(); }
  // Gives the item back when the channel is closed (by `close`).
  std::optional<T> send(T item) {
    if (!s_) return item;
    {
      std::lock_guard lock(s_->mu);
      s_->items.push_back(std::move(item));
    }
    s_->notify.notify();
    return std::nullopt;
  }
  // Ends the stream: the consumer receives what was sent, then the end. Closing again is harmless.
  void close() {
    auto s = std::move(s_);
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
    }
    s->notify.notify();
  }
  bool is_closed() const { return !s_; }

 private:
  std::shared_ptr<UnboundedState<T>> s_;
};

template <typename T>
class UnboundedReceiver {
 public:
  explicit UnboundedReceiver(std::shared_ptr<UnboundedState<T>> s) : s_(std::move(s)) {}
  // The next item, or none once the sender has closed and every item was taken.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->items.empty()) {
          T item = std::move(s_->items.front());
          s_->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (s_->closed) co_return std::nullopt;
      }
      co_await s_->notify.wait();
    }
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    return item;
  }
  // The sender has closed and every item has been taken.
  bool ended() const {
    std::lock_guard lock(s_->mu);
    return s_->closed && s_->items.empty();
  }
  // For a wait on several sources (`AsyncEvent::wait_any`): the event that the next send (or the
  // close) sets. Take it before checking `try_recv` and `ended`, and `consume` it after the wait.
  std::shared_ptr<AsyncEvent> event() { return s_->notify.event(); }
  void consume(const std::shared_ptr<AsyncEvent>& ev) { s_->notify.consume(ev); }

 private:
  std::shared_ptr<UnboundedState<T>> s_;
};

template <typename T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_spsc() {
  auto s = std::make_shared<UnboundedState<T>>();
  return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------
// common::sync::split_rw_lock
template <typename T>
struct SplitRwShared {
  explicit SplitRwShared(T v) : value(std::move(v)) {}
  std::shared_mutex mu;
  T value;
};

template <typename T>
class RwReadGuard {
 public:
  explicit RwReadGuard(std::shared_ptr<SplitRwShared<T>> s) : s_(std::move(s)), lock_(s_->mu) {}
  const T& operator*() const { return s_->value; }
  const T* operator->() const { return &s_->value; }

 private:
  std::shared_ptr<SplitRwShared<T>> s_;
  std::shared_lock<std::shared_mutex> lock_;
};

template <typename T>
class RwWriteGuard {
 public:
  explicit RwWriteGuard(std::shared_ptr<SplitRwShared<T>> s) : s_(std::move(s)), lock_(s_->mu) {}
  T& operator*() const { return s_->value; }
  T* operator->() const { return &s_->value; }

 private:
  std::shared_ptr<SplitRwShared<T>> s_;
  std::unique_lock<std::shared_mutex> lock_;
};

template <typename T>
class Reader {
 public:
  explicit Reader(std::shared_ptr<SplitRwShared<T>> s) : s_(std::move(s)) {}
  // Waits while the writer holds exclusive access.
  RwReadGuard<T> lock() const { return RwReadGuard<T>(s_); }

 private:
  std::shared_ptr<SplitRwShared<T>> s_;
};

template <typename T>
class Writer {
 public:
  explicit Writer(std::shared_ptr<SplitRwShared<T>> s) : s_(std::move(s)) {}
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  RwReadGuard<T> read() const { return RwReadGuard<T>(s_); }
  RwWriteGuard<T> write() { return RwWriteGuard<T>(s_); }
  Reader<T> reader() const { return Reader<T>(s_); }

 private:
  std::shared_ptr<SplitRwShared<T>> s_;
};

template <typename T>
std::pair<Reader<T>, Writer<T>> new_split_rw_lock(T value) {
  auto s = std::make_shared<SplitRwShared<T>>(std::move(value));
  return {Reader<T>(s), Writer<T>(s)};
}

}  // namespace quorva::runtime
