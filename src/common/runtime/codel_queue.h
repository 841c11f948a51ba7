#pragma once
// The controlled-delay (CoDel) queue: the bounded work queue under every queue of the server that
// can back up (isolate requests, bounded thread pools, search prefetches, async cache fills).
//
// Producers never wait: `try_send` accepts an item at once or refuses it because the queue is full.
// Each accepted item gets a deadline when it is enqueued:
//   - while the queue empties regularly, items may wait up to the idle expiration (5 s by
//     default), counted from the last moment the queue was seen empty, and are served oldest
//     first;
//   - once the queue has not been empty for a whole idle expiration it is overloaded: new items
//     only get the congested expiration (50 ms by default) and the newest item is served first,
//     so that fresh work still meets its deadline while old work expires;
//   - an item whose deadline has passed (deadline <= now) is never handed out as work: it comes
//     back marked expired, and the consumer answers its producer with `ExpiredInQueue`.
//
// The whole shared state of one queue sits behind one mutex; every operation, including the
// registration of a receiver for a wake-up, runs under it, so a wake-up is never lost between the
// test for an empty queue and the registration.
//
// Handles: any number of `CoDelQueueSender`s (copyable; the stream ends once the last one is gone
// and the queue is drained), `CoDelQueueReceiver`s (the main consumer) and
// `CoDelQueueExpiredReceiver`s (hand out expired items only, so producers are answered even while
// every worker of the consumer is busy). The state is freed with the last handle of any kind;
// items still queued are then dropped unserved.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::runtime {

// `try_send` found the queue at capacity.
class QueueFull final : public errors::ErrorObjectBase<QueueFull> {
 public:
  std::string display() const override { return "Queue full"; }
  std::string debug_string() const { return "QueueFull"; }
  errors::Error to_error() const { return errors::Error(*this); }
};

// Given by consumers to the producer of an item that was handed back expired.
class ExpiredInQueue final : public errors::ErrorObjectBase<ExpiredInQueue> {
 public:
  std::string display() const override { return "Item expired in queue"; }
  std::string debug_string() const { return "ExpiredInQueue"; }
  errors::Error to_error() const { return errors::Error(*this); }
};

namespace codel_detail {

// The three process-wide queue metrics as of one recording point.
struct QueueMetrics {
  size_t length = 0;
  bool overloaded = false;
  Duration since_empty{};
};
// Sets the metrics: length, overloaded, time since empty.
void publish_metrics(const QueueMetrics& m);

// `at + d`, saturating at the clock's end: expirations come from knobs and may be huge.
inline Instant add_saturating(Instant at, Duration d) {
  if (d > Instant::max() - at) return Instant::max();
  return at + d;
}

// A knob duration in the runtime's unit, saturating instead of overflowing.
template <typename Rep, typename Period>
Duration to_duration(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, std::nano>;
  if (d.count() <= 0) return Duration::zero();
  if (std::chrono::duration_cast<Wide>(d).count() >= static_cast<long double>(Duration::max().count())) {
    return Duration::max();
  }
  return std::chrono::duration_cast<Duration>(d);
}

// A growable ring buffer: constant-time push at the back and removal at either end; it starts
// with no storage and only allocates when it grows.
template <typename T>
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() {
    clear();
    ::operator delete(data_, std::align_val_t(alignof(T)));
  }

  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  T& front() { return data_[head_]; }
  const T& front() const { return data_[head_]; }
  T& back() { return data_[index(len_ - 1)]; }

  void push_back(T&& value) {
    if (len_ == cap_) grow();
    new (&data_[index(len_)]) T(std::move(value));
    ++len_;
  }
  T pop_front() {
    T out(std::move(data_[head_]));
    data_[head_].~T();
    head_ = (head_ + 1) & (cap_ - 1);
    --len_;
    return out;
  }
  T pop_back() {
    T& slot = data_[index(len_ - 1)];
    T out(std::move(slot));
    slot.~T();
    --len_;
    return out;
  }
  void clear() {
    while (len_ > 0) pop_back();
  }

 private:
  size_t index(size_t i) const { return (head_ + i) & (cap_ - 1); }
  void grow() {
    size_t new_cap = cap_ == 0 ? 8 : cap_ * 2;
    T* fresh = static_cast<T*>(::operator new(new_cap * sizeof(T), std::align_val_t(alignof(T))));
    for (size_t i = 0; i < len_; ++i) {
      T& slot = data_[index(i)];
      new (&fresh[i]) T(std::move(slot));
      slot.~T();
    }
    ::operator delete(data_, std::align_val_t(alignof(T)));
    data_ = fresh;
    cap_ = new_cap;
    head_ = 0;
  }

  T* data_ = nullptr;
  size_t cap_ = 0;  // zero or a power of two
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace codel_detail

// The items and the timing state of one queue, without synchronisation: every operation is given
// the current instant. Deadlines never decrease from front to back while the queue stays
// non-empty (`last_empty` does not move while items wait and the clock only moves forward), so the
// front item always has the earliest deadline.
//
// Each operation notes the queue's metrics as of its last recording point (`metrics()`); the
// owner publishes them once the queue's lock is released, so the lock is held only for the
// constant-time steps themselves.
template <typename T>
class CoDelQueue {
 public:
  struct Entry {
    T item;
    Instant deadline;
  };
  // A received item: `expired` when its deadline had passed when it was taken.
  struct Taken {
    T item;
    Instant deadline;
    bool expired;
  };

  CoDelQueue(Instant now, Duration idle_expiration, Duration congested_expiration, size_t capacity)
      : last_empty_(now),
        idle_expiration_(std::max(idle_expiration, Duration::zero())),
        congested_expiration_(std::max(congested_expiration, Duration::zero())),
        capacity_(capacity) {}

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= capacity_; }
  size_t capacity() const { return capacity_; }
  Instant last_empty() const { return last_empty_; }
  Duration idle_expiration() const { return idle_expiration_; }
  Duration congested_expiration() const { return congested_expiration_; }
  const codel_detail::QueueMetrics& metrics() const { return metrics_; }
  // The clock as the queue sees it: readings taken before the lock may arrive out of order, so
  // the queue never lets time go backwards (deadlines stay ordered from front to back).
  Instant observe(Instant now) {
    if (now < latest_) return latest_;
    latest_ = now;
    return now;
  }
  std::optional<Instant> front_deadline() const {
    if (items_.empty()) return std::nullopt;
    return items_.front().deadline;
  }
  // Overloaded: not empty for a whole idle expiration.
  bool overloaded(Instant now) const {
    return now >= codel_detail::add_saturating(last_empty_, idle_expiration_);
  }

  // Enqueues at the back and returns the item's deadline. The caller checks `full()` first.
  Instant push(T&& item, Instant now) {
    if (items_.empty()) last_empty_ = now;
    record(now);
    Instant deadline = std::max(codel_detail::add_saturating(last_empty_, idle_expiration_),
                                codel_detail::add_saturating(now, congested_expiration_));
    items_.push_back(Entry{std::move(item), deadline});
    return deadline;
  }

  // The receive selection: an expired front item first (marked expired); otherwise the oldest
  // item, or the newest when overloaded. None when empty. The metrics are noted once, for the
  // state after the removal.
  std::optional<Taken> take(Instant now) {
    if (items_.empty()) {
      last_empty_ = now;
      record(now);
      return std::nullopt;
    }
    if (now >= items_.front().deadline) {
      Entry e = *pop_front(now);
      return Taken{std::move(e.item), e.deadline, true};
    }
    if (!overloaded(now)) {
      Entry e = *pop_front(now);
      return Taken{std::move(e.item), e.deadline, false};
    }
    Entry e = items_.pop_back();
    if (items_.empty()) last_empty_ = now;
    record(now);
    return Taken{std::move(e.item), e.deadline, false};
  }

  // Removes the front entry, if any.
  std::optional<Entry> pop_front(Instant now) {
    std::optional<Entry> out;
    if (!items_.empty()) out.emplace(items_.pop_front());
    if (items_.empty()) last_empty_ = now;
    record(now);
    return out;
  }

  // Removes the front item only when its deadline has passed.
  std::optional<T> take_expired(Instant now) {
    if (items_.empty() || now < items_.front().deadline) return std::nullopt;
    Entry e = items_.pop_front();
    if (items_.empty()) last_empty_ = now;
    record(now);
    return std::optional<T>(std::move(e.item));
  }

 private:
  void record(Instant now) {
    metrics_.length = items_.size();
    metrics_.overloaded = overloaded(now);
    metrics_.since_empty = now > last_empty_ ? Duration(now - last_empty_) : Duration::zero();
  }

  codel_detail::RingBuffer<Entry> items_;
  Instant last_empty_;
  Duration idle_expiration_;
  Duration congested_expiration_;
  size_t capacity_;
  Instant latest_{last_empty_};
  codel_detail::QueueMetrics metrics_;
};

namespace codel_detail {

// Receivers that wait for a wake-up. Each registration is a one-shot event; a registration that
// has fired is replaced by a fresh one at the next registration. Guarded by the queue's mutex.
class WakeupList {
 public:
  using Registration = std::shared_ptr<AsyncEvent>;

  // Registers `slot` (creating or renewing its event) unless it is still waiting to fire.
  void listen(Registration& slot) {
    if (slot && !slot->is_set()) return;
    slot = AsyncEvent::make();
    waiting_.push_back(slot);
  }
  // Wakes the longest-waiting listener, if any.
  void wake_one() {
    if (waiting_.empty()) return;
    Registration r = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    r->set();
  }
  void wake_all() {
    std::vector<Registration> all;
    all.swap(waiting_);
    for (auto& r : all) r->set();
  }
  // Drops a registration whose receiver is going away, so it does not swallow a wake-up.
  void forget(const Registration& slot) {
    if (!slot) return;
    auto it = std::find(waiting_.begin(), waiting_.end(), slot);
    if (it != waiting_.end()) waiting_.erase(it);
  }
  bool empty() const { return waiting_.empty(); }

 private:
  std::vector<Registration> waiting_;
};

template <typename T>
struct Inner {
  Inner(RuntimePtr runtime, size_t capacity, Duration idle, Duration congested)
      : rt(std::move(runtime)), queue(rt->monotonic_now(), idle, congested, capacity) {}

  // The clock is read before the lock is taken, to keep the lock short.
  Instant now() { return rt->monotonic_now(); }

  std::mutex mu;
  RuntimePtr rt;
  CoDelQueue<T> queue;
  // The queue's length, written under `mu` after every change, read without it by `try_send`.
  // On a cache line of its own, so producers polling a full queue leave the lock's line alone.
  alignas(64) std::atomic<size_t> length{0};
  WakeupList receiver_wakeup;
  WakeupList expired_receiver_wakeup;
  size_t sender_count = 1;
};

}  // namespace codel_detail

template <typename T>
class CoDelQueueReceiver;
template <typename T>
class CoDelQueueExpiredReceiver;

template <typename T>
class CoDelQueueSender {
 public:
  explicit CoDelQueueSender(std::shared_ptr<codel_detail::Inner<T>> inner) : inner_(std::move(inner)) {}
  CoDelQueueSender(const CoDelQueueSender& other) : inner_(other.inner_) {
    if (inner_) {
      std::lock_guard lock(inner_->mu);
      ++inner_->sender_count;
    }
  }
  CoDelQueueSender(CoDelQueueSender&& other) noexcept : inner_(std::move(other.inner_)) {}
  CoDelQueueSender& operator=(const CoDelQueueSender& other) {
    if (this != &other) *this = CoDelQueueSender(other);
    return *this;
  }
  CoDelQueueSender& operator=(CoDelQueueSender&& other) noexcept {
    if (this != &other) {
      release();
      inner_ = std::move(other.inner_);
    }
    return *this;
  }
  ~CoDelQueueSender() { release(); }

  // Enqueues without waiting. False means `QueueFull`: the queue held `capacity` items and the
  // item has been dropped (after the lock is released). Refusals record no metrics.
  [[nodiscard]] bool try_send(T item) {
    auto& in = *inner_;
    // A full queue is refused without the lock, so that producers retrying against a full queue
    // do not crowd out the consumer that would make room.
    if (in.length.load(std::memory_order_acquire) >= in.queue.capacity()) return false;
    Instant now = in.now();
    codel_detail::QueueMetrics metrics;
    {
      std::lock_guard lock(in.mu);
      if (in.queue.full()) return false;
      in.queue.push(std::move(item), in.queue.observe(now));
      in.length.store(in.queue.size(), std::memory_order_release);
      metrics = in.queue.metrics();
      // One more receiver per accepted item, and every expired-item receiver (the new item may
      // become the front whose deadline they sleep on).
      in.receiver_wakeup.wake_one();
      in.expired_receiver_wakeup.wake_all();
    }
    codel_detail::publish_metrics(metrics);
    return true;
  }

 private:
  void release() {
    if (!inner_) return;
    {
      std::lock_guard lock(inner_->mu);
      if (--inner_->sender_count == 0) {
        inner_->receiver_wakeup.wake_all();
        inner_->expired_receiver_wakeup.wake_all();
      }
    }
    inner_.reset();
  }

  std::shared_ptr<codel_detail::Inner<T>> inner_;
};

// The main consumer: a stream of items, each with its expiry. The stream ends when no sender is
// left and the queue is empty. One receiver must not be awaited by two coroutines at once.
template <typename T>
class CoDelQueueReceiver {
 public:
  struct Received {
    T item;
    // True when the item's deadline had passed: answer its producer with `ExpiredInQueue`.
    bool expired;
  };
  struct ReceivedWithDeadline {
    T item;
    // The item's deadline when handed out in time; none when it had expired.
    std::optional<Instant> deadline;
  };

  explicit CoDelQueueReceiver(std::shared_ptr<codel_detail::Inner<T>> inner) : inner_(std::move(inner)) {}
  CoDelQueueReceiver(CoDelQueueReceiver&&) noexcept = default;
  CoDelQueueReceiver& operator=(CoDelQueueReceiver&& other) noexcept {
    if (this != &other) {
      forget();
      inner_ = std::move(other.inner_);
      registration_ = std::move(other.registration_);
    }
    return *this;
  }
  ~CoDelQueueReceiver() { forget(); }

  // The next item; none once the stream has ended.
  Future<std::optional<Received>> next() {
    for (;;) {
      Polled p = poll();
      if (p.taken) co_return Received{std::move(p.taken->item), p.taken->expired};
      if (p.ended) co_return std::nullopt;
      co_await p.wakeup->wait();
    }
  }

  // As `next`, but with the item's deadline (none for an expired item), so that the consumer can
  // bound its own further wait for the item.
  Future<std::optional<ReceivedWithDeadline>> next_with_expiration() {
    for (;;) {
      Polled p = poll();
      if (p.taken) {
        std::optional<Instant> deadline;
        if (!p.taken->expired) deadline = p.taken->deadline;
        co_return ReceivedWithDeadline{std::move(p.taken->item), deadline};
      }
      if (p.ended) co_return std::nullopt;
      co_await p.wakeup->wait();
    }
  }

  // One poll without waiting: an item if one can be taken now. `ended` tells a finished stream
  // from an empty one.
  std::optional<Received> try_next(bool* ended = nullptr) {
    Polled p = poll();
    if (ended) *ended = p.ended;
    if (!p.taken) return std::nullopt;
    return Received{std::move(p.taken->item), p.taken->expired};
  }

  // A receiver of expired items over the same queue.
  CoDelQueueExpiredReceiver<T> expired_receiver() const { return CoDelQueueExpiredReceiver<T>(inner_); }

 private:
  struct Polled {
    std::optional<typename CoDelQueue<T>::Taken> taken;
    bool ended = false;
    // Set when the caller is to wait: the registration, made under the lock, to wait on.
    std::shared_ptr<AsyncEvent> wakeup;
  };
  // Takes an item, or finds the stream ended, or registers for a wake-up: all under the lock, so
  // a send cannot slip between the test for an empty queue and the registration.
  Polled poll() {
    auto& in = *inner_;
    Instant now = in.now();
    Polled p;
    codel_detail::QueueMetrics metrics;
    {
      std::lock_guard lock(in.mu);
      p.taken = in.queue.take(in.queue.observe(now));
      in.length.store(in.queue.size(), std::memory_order_release);
      metrics = in.queue.metrics();
      if (!p.taken) {
        if (in.sender_count == 0) {
          p.ended = true;
        } else {
          in.receiver_wakeup.listen(registration_);
          p.wakeup = registration_;
        }
      }
    }
    codel_detail::publish_metrics(metrics);
    return p;
  }
  void forget() {
    if (!inner_ || !registration_) return;
    std::lock_guard lock(inner_->mu);
    inner_->receiver_wakeup.forget(registration_);
  }

  std::shared_ptr<codel_detail::Inner<T>> inner_;
  std::shared_ptr<AsyncEvent> registration_;
};

// A stream of expired items only: it never takes an item that has not expired. With a front item
// not yet due it sleeps (through the runtime's `wait`) until that item's deadline. It ends when no
// sender is left and nothing expired remains at the front.
template <typename T>
class CoDelQueueExpiredReceiver {
 public:
  explicit CoDelQueueExpiredReceiver(std::shared_ptr<codel_detail::Inner<T>> inner) : inner_(std::move(inner)) {}
  CoDelQueueExpiredReceiver(CoDelQueueExpiredReceiver&&) noexcept = default;
  CoDelQueueExpiredReceiver& operator=(CoDelQueueExpiredReceiver&& other) noexcept {
    if (this != &other) {
      forget();
      inner_ = std::move(other.inner_);
      registration_ = std::move(other.registration_);
    }
    return *this;
  }
  ~CoDelQueueExpiredReceiver() { forget(); }

  Future<std::optional<T>> next() {
    for (;;) {
      std::optional<Future<void>> sleep;
      std::shared_ptr<AsyncEvent> wakeup;
      std::optional<T> item;
      codel_detail::QueueMetrics metrics;
      bool ended = false;
      Instant now = inner_->now();
      {
        std::lock_guard lock(inner_->mu);
        now = inner_->queue.observe(now);
        item = inner_->queue.take_expired(now);
        if (item) {
          inner_->length.store(inner_->queue.size(), std::memory_order_release);
          metrics = inner_->queue.metrics();
        } else if (inner_->sender_count == 0) {
          ended = true;
        } else if (auto front = inner_->queue.front_deadline()) {
          // The timer is made under the lock; its deadline is fixed when it is made.
          sleep.emplace(inner_->rt->wait(*front > now ? Duration(*front - now) : Duration::zero()));
        } else {
          inner_->expired_receiver_wakeup.listen(registration_);
          wakeup = registration_;
        }
      }
      if (item) {
        codel_detail::publish_metrics(metrics);
        co_return std::move(item);
      }
      if (ended) co_return std::nullopt;
      if (sleep) {
        co_await std::move(*sleep);
      } else {
        co_await wakeup->wait();
      }
    }
  }

 private:
  void forget() {
    if (!inner_ || !registration_) return;
    std::lock_guard lock(inner_->mu);
    inner_->expired_receiver_wakeup.forget(registration_);
  }

  std::shared_ptr<codel_detail::Inner<T>> inner_;
  std::shared_ptr<AsyncEvent> registration_;
};

template <typename T>
struct CoDelQueuePair {
  CoDelQueueSender<T> sender;
  CoDelQueueReceiver<T> receiver;
};

// A queue with explicit expirations. Negative expirations count as zero.
template <typename T>
CoDelQueuePair<T> make_codel_queue_with_expiration(RuntimePtr rt, size_t capacity, Duration idle_expiration,
                                                   Duration congested_expiration) {
  auto inner = std::make_shared<codel_detail::Inner<T>>(std::move(rt), capacity, idle_expiration,
                                                        congested_expiration);
  return CoDelQueuePair<T>{CoDelQueueSender<T>(inner), CoDelQueueReceiver<T>(inner)};
}

// The expirations of queues made without explicit ones, from the knobs
// CODEL_QUEUE_IDLE_EXPIRATION_MILLIS (5 s) and CODEL_QUEUE_CONGESTED_EXPIRATION_MILLIS (50 ms).
Duration default_idle_expiration();
Duration default_congested_expiration();

template <typename T>
CoDelQueuePair<T> make_codel_queue(RuntimePtr rt, size_t capacity) {
  return make_codel_queue_with_expiration<T>(std::move(rt), capacity, default_idle_expiration(),
                                             default_congested_expiration());
}

}  // namespace quorva::runtime
