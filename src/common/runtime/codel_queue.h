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
// The shared state of one queue sits behind one lock; every receive, including the registration
// of a receiver for a wake-up, runs under it, so a wake-up is never lost between the test for an
// empty queue and the registration. A send runs under it too, unless the lock is taken or a
// receiver is busy taking items: then the producer hands its item in, and the next holder of the
// lock enqueues it exactly as the send would have before the send returns (codel_detail::Inner
// lists the invariants). The lock, the queue and the metrics then stay with the receiver's core.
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
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "common/runtime/runtime.h"
#include "common/runtime/sync.h"

namespace quorva::metrics {
class HistogramPart;
}  // namespace quorva::metrics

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
    // A long queue's front was written long ago and has left the near caches: fetch the next
    // line ahead of the next removal.
    if (len_ > kPrefetchAhead) __builtin_prefetch(&data_[index(kPrefetchAhead)]);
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

  static constexpr size_t kPrefetchAhead = 64 / sizeof(T) + 1;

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
    if (waiting_.empty()) return;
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

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The lock of one queue's state. Every holder keeps it for a few constant-time steps only, so a
// waiter spins, and then yields its core, rather than sleeping. Releasing it is a plain store,
// which, unlike a locked instruction, does not wait for the holder's earlier writes to reach the
// other cores (producers read the `taken` counter that the holder has just written).
class QueueLock {
 public:
  bool try_lock() noexcept {
    return state_.load(std::memory_order_relaxed) == 0 && !state_.exchange(true, std::memory_order_acquire);
  }
  void lock() noexcept {
    for (int spin = 0; !try_lock(); ++spin) {
      if (spin < kSpins) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
  void unlock() noexcept { state_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpins = 200;

  std::atomic<bool> state_{false};
};

// How many handed-in items can wait to be drained.
inline constexpr size_t kIntakeSlots = 64;

// Items that producers hand in instead of enqueueing them under the queue's lock themselves, in
// the order they were handed in, each with the instant its producer read. Any number of producers; one drainer at a time
// (whoever holds the queue's lock). A ring of sequenced slots: the slot of position p is free for
// it while its sequence is p, holds its item once the sequence is p + 1, and is free for
// position p + kIntakeSlots once drained.
template <typename T>
class Intake {
 public:
  Intake() {
    for (size_t i = 0; i < kIntakeSlots; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;
  ~Intake() {
    drain([](T&&, Instant) {});
  }

  // Hands `item` in (moving from it) at position `*pos`; false, with `item` untouched, when every
  // slot is taken.
  bool try_push(T& item, Instant at, size_t* pos_out) noexcept {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % kIntakeSlots];
      size_t seq = slot.seq.load(std::memory_order_acquire);
      if (seq == pos) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          ::new (static_cast<void*>(slot.storage)) T(std::move(item));
          slot.at = at;
          slot.seq.store(pos + 1, std::memory_order_release);
          *pos_out = pos;
          return true;
        }
      } else if (seq < pos) {
        return false;  // the slot still holds, or is about to hold, the item of a lap before
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  // Whether the item handed in at `pos` has been drained. Reads the item's own slot, which the
  // drainer writes once, rather than the drain position, which it writes for every item.
  bool drained(size_t pos) const noexcept {
    return slots_[pos % kIntakeSlots].seq.load(std::memory_order_acquire) != pos + 1;
  }

  // Under the lock: passes the items handed in, oldest first, to `f(T&&, Instant)`. At most one
  // lap, so that every item handed in before the call began is drained by it.
  // No more than `limit` items are passed; the rest wait for a later drain.
  template <typename F>
  void drain(F&& f, size_t limit = kIntakeSlots) noexcept {
    size_t head = head_;
    for (size_t n = 0; n < std::min(limit, kIntakeSlots); ++n) {
      Slot& slot = slots_[head % kIntakeSlots];
      // The slot is written below: fetch its line for writing at once.
      __builtin_prefetch(&slot, 1);
      if (slot.seq.load(std::memory_order_acquire) != head + 1) break;
      T* item = std::launder(reinterpret_cast<T*>(slot.storage));
      f(std::move(*item), slot.at);
      item->~T();
      slot.seq.store(head + kIntakeSlots, std::memory_order_release);
      head_ = ++head;
    }
  }

 private:
  // A line each: producers write and watch their own slots, so neighbours do not disturb them.
  struct alignas(64) Slot {
    std::atomic<size_t> seq;
    Instant at;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  alignas(128) std::atomic<size_t> tail_{0};
  // Used only under the queue's lock.
  alignas(128) size_t head_ = 0;
  Slot slots_[kIntakeSlots];
};

// Metrics noted under the lock and published at the end of the hold: the gauges as of the last
// operation noted (each gauge holds only its latest value anyway) and the time since empty of
// every operation (one histogram sample each). One lock hold notes at most a full intake plus
// its own operation. The gauges are read from the queue when published: every operation notes
// the queue's metrics right after recording them, so the queue's are the last ones noted (and
// the lines just written are not copied, which would wait for the hold's earlier stores).
struct MetricsBatch {
  void note(const QueueMetrics& m) { since_empty[count++] = m.since_empty; }
  // Publishes and empties the batch; `last` is the queue's metrics as of its last operation. The
  // samples go through the queue's own part of the histogram: the lock already orders its
  // writers, so they need no locked instructions, which would wait for this hold's stores to
  // reach the other cores. The part is made at the first publication, when the metrics are
  // first used.
  void publish(const QueueMetrics& last, std::shared_ptr<metrics::HistogramPart>& part);

  size_t count = 0;
  Duration since_empty[kIntakeSlots + 1];
};

// The state shared by the handles of one queue.
//
// Invariants (they replace "every operation runs under one mutex" without changing what any
// operation observes):
//   - `queue`, both wake-up lists and `sender_count` change only under `mu`, and every holder of
//     `mu` first drains the intake, so each operation sees every item handed in before it began;
//   - `accepted - taken` counts the items accepted and not yet taken: queued, waiting in the
//     intake, or being handed in. `try_send` accepts an item only by raising `accepted` while the
//     difference is below the capacity, and `taken` rises (under `mu`) only when an item leaves
//     the queue, or early in a receive's hold for the item it is about to take (the drain then
//     stops at the capacity), so the queue never exceeds its capacity and a refusal means it was
//     full;
//   - a producer that hands its item in stays in `try_send` until the item has been drained,
//     taking `mu` itself (after a short wait for a receiver that is busy taking items) if nobody
//     else drains it. So no item is ever left in the intake when its `try_send` returns, and no
//     holder needs to look at the intake after releasing the lock;
//   - an item handed in is replayed with the instant its producer read, through `observe`, exactly
//     as a send under the lock would be: its deadline, the wake-ups and its metrics are the same;
//     its place in the order is the point where it was handed in.
struct ReceiveTag {};

template <typename T>
struct Inner {
  Inner(RuntimePtr runtime, size_t capacity_, Duration idle, Duration congested)
      : rt(std::move(runtime)), capacity(capacity_), queue(rt->monotonic_now(), idle, congested, capacity_) {}

  // The clock is read before the lock is taken, to keep the lock short.
  Instant now() { return rt->monotonic_now(); }

  // Holds `mu` with the intake drained; on release publishes the noted metrics.
  class Locked {
   public:
    explicit Locked(Inner& in) : in_(in) {
      in_.mu.lock();
      in_.replay(batch);
    }
    // For the main receiver. When the queue holds items, one of them leaves under this hold
    // whatever the drain adds, so `taken` is raised before the drain: the producers' cores give
    // up its line while this one waits for the first handed-in item's line, instead of one after
    // the other. Until the item is taken, the drain stops at the capacity: an item accepted
    // against the early count waits in the intake for the next holder.
    Locked(Inner& in, ReceiveTag) : in_(in) {
      in_.mu.lock();
      // (Only when taking an item cannot throw: the count must match what leaves.)
      if (std::is_nothrow_move_constructible_v<T> && !in_.queue.empty()) {
        in_.taken.store(in_.taken_shadow += 1, std::memory_order_release);
        taken_early = 1;
      }
      in_.replay(batch);
    }
    Locked(Inner& in, std::adopt_lock_t) : in_(in) { in_.replay(batch); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    // The metrics are published while the lock is still held, and `taken` (unless raised early)
    // is written last, so that the updates of the metrics do not wait behind that write to reach
    // the producers.
    ~Locked() {
      batch.publish(in_.queue.metrics(), in_.since_empty_part);
      if (taken_now > taken_early) {
        in_.taken.store(in_.taken_shadow += taken_now - taken_early, std::memory_order_release);
      }
      in_.unlock();
    }

    MetricsBatch batch;
    // Items that left the queue under this hold, and how many of them `taken` counted early.
    size_t taken_now = 0;
    size_t taken_early = 0;

   private:
    Inner& in_;
  };

  // Accepts `item` (moving from it) or refuses it (leaving it untouched) because the queue is full.
  bool try_send(T& item) {
    size_t n = accepted.load(std::memory_order_relaxed);
    for (;;) {
      size_t gone = taken.load(std::memory_order_acquire);
      // n below `gone` is a stale reading of `accepted`: the exchange below fails and renews it.
      if (n >= gone && n - gone >= capacity) return false;
      if (accepted.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) break;
    }
    Instant at = now();
    if constexpr (std::is_nothrow_move_constructible_v<T>) {
      size_t pos = 0;
      if (!listening.load(std::memory_order_relaxed) &&
          ticks_of(at) - last_receive.load(std::memory_order_relaxed) < kReceivingWindow.count()) {
        // A receiver is taking items right now and nobody waits for a wake-up: hand the item in
        // and give that receiver a moment to enqueue it, so that the lock, the queue and the
        // metrics stay with one core instead of moving to this one and back for every item.
        if (intake.try_push(item, at, &pos)) {
          await_drained(pos, kHandInSpins);
          return true;
        }
      }
      if (!mu.try_lock()) {
        if (intake.try_push(item, at, &pos)) {
          await_drained(pos, 0);
          return true;
        }
        mu.lock();
      }
    } else {
      mu.lock();
    }
    Locked l(*this, std::adopt_lock);
    Instant stamp = queue.observe(at);
    try {
      queue.push(std::move(item), stamp);
    } catch (...) {
      accepted.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    announce(l.batch);
    return true;
  }

  // Waits until the item handed in at `pos` has been drained: `patience` rounds for another
  // holder, then by taking the lock and draining it here.
  void await_drained(size_t pos, int patience) noexcept {
    for (int round = 0; !intake.drained(pos); ++round) {
      if (round >= patience) {
        if (round >= patience + kLockSpins) {
          mu.lock();
        } else if (!mu.try_lock()) {
          cpu_relax();
          continue;
        }
        Locked drain(*this, std::adopt_lock);
        continue;
      }
      // Look at the slot only now and then: each look takes its line away from the drainer.
      for (int i = 0; i < kWatchInterval; ++i) cpu_relax();
    }
  }

  // Under `mu`: enqueues an item whose place is reserved.
  void accept(T&& item, Instant at, MetricsBatch& batch) {
    queue.push(std::move(item), queue.observe(at));
    announce(batch);
  }

  // Under `mu`, after a push: notes its metrics and wakes the receivers.
  void announce(MetricsBatch& batch) {
    batch.note(queue.metrics());
    // One more receiver per accepted item, and every expired-item receiver (the new item may
    // become the front whose deadline they sleep on).
    receiver_wakeup.wake_one();
    expired_receiver_wakeup.wake_all();
  }

  // Under `mu`. An allocation failure while growing the queue for a handed-in item cannot be
  // given back to its producer, which has already been told the item was accepted: it ends the
  // process (the noexcept).
  void replay(MetricsBatch& batch) noexcept {
    size_t room = capacity > queue.size() ? capacity - queue.size() : 0;
    intake.drain([&](T&& item, Instant at) { accept(std::move(item), at, batch); }, room);
  }

  void unlock() noexcept {
    bool now_listening = !receiver_wakeup.empty() || !expired_receiver_wakeup.empty();
    if (listening_shadow != now_listening) {
      listening_shadow = now_listening;
      listening.store(now_listening, std::memory_order_relaxed);
    }
    mu.unlock();
  }

  // Under `mu`, by the main receiver: notes that it is taking items.
  void note_receive(Instant at) {
    // Refreshed only now and then, to spare the line producers read.
    int64_t ticks = ticks_of(at);
    if (ticks - last_receive_shadow > kReceivingWindow.count() / 8) {
      last_receive_shadow = ticks;
      last_receive.store(ticks, std::memory_order_relaxed);
    }
  }

  static int64_t ticks_of(Instant at) {
    return std::chrono::duration_cast<Duration>(at.time_since_epoch()).count();
  }

  // How recently a receiver must have polled for producers to hand items to it, and how long they
  // then wait for it to take them over (a few microseconds) before enqueueing them themselves.
  static constexpr Duration kReceivingWindow = std::chrono::microseconds(50);
  static constexpr int kHandInSpins = 16;
  static constexpr int kWatchInterval = 8;
  // How many times a producer tries the lock before it waits for it.
  static constexpr int kLockSpins = 256;

  RuntimePtr rt;
  const size_t capacity;
  // Raised by producers only. The hot fields are kept two lines apart: cores fetch lines in
  // adjacent pairs.
  alignas(128) std::atomic<size_t> accepted{0};
  // Raised under `mu` only (a plain store); read by producers.
  alignas(128) std::atomic<size_t> taken{0};
  // Hints for producers, written under `mu`: the instant (in clock ticks) of the main receiver's
  // last poll, and whether any receiver waits for a wake-up. A stale hint costs time, never
  // correctness.
  alignas(128) std::atomic<int64_t> last_receive{std::numeric_limits<int64_t>::min() / 2};
  std::atomic<bool> listening{false};
  alignas(128) QueueLock mu;
  // Under `mu`: the values last written to the fields producers read. Lock holders never read
  // those fields themselves: a line that other cores keep reading is slow to read back.
  size_t taken_shadow = 0;
  int64_t last_receive_shadow = std::numeric_limits<int64_t>::min() / 2;
  bool listening_shadow = false;
  CoDelQueue<T> queue;
  // Under `mu`: the queue's part of the time-since-empty histogram (see MetricsBatch).
  std::shared_ptr<metrics::HistogramPart> since_empty_part;
  WakeupList receiver_wakeup;
  WakeupList expired_receiver_wakeup;
  size_t sender_count = 1;
  Intake<T> intake;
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
      typename codel_detail::Inner<T>::Locked lock(*inner_);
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
  // A full queue is refused without the lock, so that producers retrying against a full queue do
  // not crowd out the consumer that would make room; a producer that finds the lock taken hands
  // its item in without waiting (see codel_detail::Inner).
  [[nodiscard]] bool try_send(T item) { return inner_->try_send(item); }

 private:
  void release() {
    if (!inner_) return;
    {
      typename codel_detail::Inner<T>::Locked lock(*inner_);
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
      PolledInner p = poll();
      if (p.taken) co_return Received{std::move(p.taken->item), p.taken->expired};
      if (p.ended) co_return std::nullopt;
      co_await p.wakeup->wait();
    }
  }

  // As `next`, but with the item's deadline (none for an expired item), so that the consumer can
  // bound its own further wait for the item.
  Future<std::optional<ReceivedWithDeadline>> next_with_expiration() {
    for (;;) {
      PolledInner p = poll();
      if (p.taken) {
        std::optional<Instant> deadline;
        if (!p.taken->expired) deadline = p.taken->deadline;
        co_return ReceivedWithDeadline{std::move(p.taken->item), deadline};
      }
      if (p.ended) co_return std::nullopt;
      co_await p.wakeup->wait();
    }
  }

  // For a consumer that waits on several sources at once: an item if one can be taken now (its
  // deadline as `next_with_expiration` gives it); otherwise `ended`, or the event to wait for
  // (with `AsyncEvent::wait_any`) before polling again, registered under the queue's lock so that
  // no send between the poll and the wait is missed.
  struct Polled {
    std::optional<ReceivedWithDeadline> item;
    bool ended = false;
    std::shared_ptr<AsyncEvent> wakeup;
  };
  Polled poll_with_expiration() {
    PolledInner p = poll();
    Polled out;
    out.ended = p.ended;
    out.wakeup = std::move(p.wakeup);
    if (p.taken) {
      std::optional<Instant> deadline;
      if (!p.taken->expired) deadline = p.taken->deadline;
      out.item.emplace(ReceivedWithDeadline{std::move(p.taken->item), deadline});
    }
    return out;
  }

  // One poll without waiting: an item if one can be taken now. `ended` tells a finished stream
  // from an empty one.
  std::optional<Received> try_next(bool* ended = nullptr) {
    PolledInner p = poll();
    if (ended) *ended = p.ended;
    if (!p.taken) return std::nullopt;
    return Received{std::move(p.taken->item), p.taken->expired};
  }

  // A receiver of expired items over the same queue.
  CoDelQueueExpiredReceiver<T> expired_receiver() const { return CoDelQueueExpiredReceiver<T>(inner_); }

 private:
  struct PolledInner {
    std::optional<typename CoDelQueue<T>::Taken> taken;
    bool ended = false;
    // Set when the caller is to wait: the registration, made under the lock, to wait on.
    std::shared_ptr<AsyncEvent> wakeup;
  };
  // Takes an item, or finds the stream ended, or registers for a wake-up: all under the lock, so
  // a send cannot slip between the test for an empty queue and the registration.
  PolledInner poll() {
    auto& in = *inner_;
    Instant now = in.now();
    PolledInner p;
    {
      typename codel_detail::Inner<T>::Locked lock(in, codel_detail::ReceiveTag{});
      in.note_receive(now);
      p.taken = in.queue.take(in.queue.observe(now));
      lock.batch.note(in.queue.metrics());
      if (p.taken) {
        lock.taken_now = 1;
      } else {
        if (in.sender_count == 0) {
          p.ended = true;
        } else {
          in.receiver_wakeup.listen(registration_);
          p.wakeup = registration_;
        }
      }
    }
    return p;
  }
  void forget() {
    if (!inner_ || !registration_) return;
    typename codel_detail::Inner<T>::Locked lock(*inner_);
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
      bool ended = false;
      Instant now = inner_->now();
      {
        typename codel_detail::Inner<T>::Locked lock(*inner_);
        now = inner_->queue.observe(now);
        item = inner_->queue.take_expired(now);
        if (item) {
          lock.taken_now = 1;
          lock.batch.note(inner_->queue.metrics());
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
      if (item) co_return std::move(item);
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
    typename codel_detail::Inner<T>::Locked lock(*inner_);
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
