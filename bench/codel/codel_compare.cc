// Throughput of the CoDel queue against a plain mutex + std::deque queue with a condition
// variable, on the same load: 4 producer threads push the same number of items each into a queue
// of the same capacity (retrying while it is full), and one consumer takes them all. The CoDel
// consumer is a coroutine on the production runtime, as in the server; the peer's is a thread.
//
//   codel_compare [items per producer]
// Prints one line per run and, last, the comparison line (best of the rounds for each side).
// After an untimed round of each side, the timed rounds alternate which side goes first.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "common/runtime/codel_queue.h"
#include "runtime/prod.h"

namespace {

using quorva::runtime::CoDelQueueReceiver;
using quorva::runtime::CoDelQueueSender;
using quorva::runtime::Future;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
constexpr size_t kCapacity = 1 << 16;
constexpr int kRounds = 5;

// Starts the producers together once every thread is up.
class StartLine {
 public:
  void arrive_and_wait() {
    ready_.fetch_add(1);
    while (!go_.load(std::memory_order_acquire)) std::this_thread::yield();
  }
  void release_when(int count) {
    while (ready_.load() < count) std::this_thread::yield();
    go_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<int> ready_{0};
  std::atomic<bool> go_{false};
};

// The peer: what a component would write without the CoDel queue.
class PlainQueue {
 public:
  bool try_push(uint64_t item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= kCapacity) return false;
      items_.push_back(item);
    }
    cv_.notify_one();
    return true;
  }
  uint64_t pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    uint64_t item = items_.front();
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> items_;
};

double run_peer(uint64_t per_producer) {
  PlainQueue q;
  StartLine start;
  uint64_t total = per_producer * kProducers;
  uint64_t sum = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      start.arrive_and_wait();
      for (uint64_t i = 0; i < per_producer; ++i) {
        while (!q.try_push(i)) std::this_thread::yield();
      }
    });
  }
  start.release_when(kProducers);
  auto t0 = Clock::now();
  for (uint64_t n = 0; n < total; ++n) sum += q.pop();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : producers) t.join();
  if (sum != kProducers * (per_producer * (per_producer - 1) / 2)) std::abort();
  return static_cast<double>(total) / secs;
}

// Counts in the coroutine's own frame, written out once at the end: the caller's locals share a
// cache line with the item count every producer reads in its loop, so updating them per item
// would make each item pay a line transfer that the peer's consumer (counting in a register)
// does not.
Future<void> consume(CoDelQueueReceiver<uint64_t>& receiver, uint64_t& sum_out, uint64_t& count_out) {
  uint64_t sum = 0;
  uint64_t count = 0;
  while (auto item = co_await receiver.next()) {
    sum += item->item;
    ++count;
  }
  sum_out = sum;
  count_out = count;
}

double run_ours(const std::shared_ptr<quorva::runtime::ProdRuntime>& rt, uint64_t per_producer) {
  // Expirations long enough that no item expires: the comparison is of the queue's own cost.
  auto q = quorva::runtime::make_codel_queue_with_expiration<uint64_t>(rt, kCapacity, std::chrono::hours(1),
                                                                       std::chrono::hours(1));
  StartLine start;
  uint64_t total = per_producer * kProducers;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, sender = CoDelQueueSender<uint64_t>(q.sender)]() mutable {
      start.arrive_and_wait();
      for (uint64_t i = 0; i < per_producer; ++i) {
        while (!sender.try_send(i)) std::this_thread::yield();
      }
    });
  }
  q.sender = CoDelQueueSender<uint64_t>(nullptr);  // the stream ends when the producers are done
  uint64_t sum = 0;
  uint64_t count = 0;
  start.release_when(kProducers);
  auto t0 = Clock::now();
  rt->block_on("main", consume(q.receiver, sum, count));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : producers) t.join();
  if (count != total || sum != kProducers * (per_producer * (per_producer - 1) / 2)) std::abort();
  return static_cast<double>(total) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t per_producer = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (per_producer < 1) per_producer = 1;
  auto rt = quorva::runtime::ProdRuntime::make(quorva::runtime::init_executor());
  // An untimed round of each side first: the first use of the runtime's threads, the metrics
  // and the allocators is not part of either side's figure.
  run_ours(rt, std::max<uint64_t>(1, per_producer / 4));
  run_peer(std::max<uint64_t>(1, per_producer / 4));
  double best_ours = 0;
  double best_peer = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Which side runs first alternates, so that neither always follows the other.
    double ours = 0;
    double peer = 0;
    if (round % 2 == 0) {
      ours = run_ours(rt, per_producer);
      peer = run_peer(per_producer);
    } else {
      peer = run_peer(per_producer);
      ours = run_ours(rt, per_producer);
    }
    std::printf("round %d: ours %.0f items/s, peer %.0f items/s\n", round + 1, ours, peer);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, peer);
  }
  std::printf("codel: ours %.0f, peer %.0f, ratio %.2f (items/s, higher is better)\n", best_ours, best_peer,
              best_ours / best_peer);
  return 0;
}
