// Cache hits from many threads: the async LRU cache against what a component would write without
// it, a mutex + std::unordered_map + std::list LRU handing out shared pointers, on the same load.
// Both caches hold the same 10k keys; each of 16 threads looks up the same pseudo-random sequence
// of keys on both. Ours runs as 16 tasks on the production runtime (RUNTIME_WORKER_THREADS sets
// its threads; the script sets 16), each awaiting `get` in a loop, as a request handler would; the
// peer runs on 16 plain threads.
//
//   async_lru_compare [lookups per thread]
// Prints one line per round and, last, the comparison line (best round of each side).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async_lru/async_lru.h"
#include "runtime/prod.h"

namespace {

using quorva::runtime::Future;
using quorva::runtime::ProdRuntime;
using quorva::runtime::SpawnHandle;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr uint64_t kKeys = 10'000;
constexpr int kRounds = 5;

struct Value {
  uint64_t payload;
  uint64_t size() const { return 1; }
};

using Cache = quorva::async_lru::AsyncLru<uint64_t, Value>;

// The same key sequence for both sides: thread t looks up keys[t][i].
std::vector<std::vector<uint64_t>> make_keys(size_t per_thread) {
  std::vector<std::vector<uint64_t>> keys(kThreads);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (auto& k : keys) {
    k.resize(per_thread);
    for (auto& v : k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      v = x % kKeys;
    }
  }
  return keys;
}

// The peer.
class MutexLru {
 public:
  std::shared_ptr<const Value> get(uint64_t key) {
    std::lock_guard lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(uint64_t key, std::shared_ptr<const Value> v) {
    std::lock_guard lock(mu_);
    order_.emplace_front(key, std::move(v));
    map_[key] = order_.begin();
  }

 private:
  std::mutex mu_;
  std::list<std::pair<uint64_t, std::shared_ptr<const Value>>> order_;
  std::unordered_map<uint64_t, decltype(order_)::iterator> map_;
};

Future<Value> compute(uint64_t key) { co_return Value{key * 3}; }

// Looks up every key of `keys`; counts values that are not the key's.
Future<void> lookups(Cache* cache, const std::vector<uint64_t>* keys, std::atomic<uint64_t>* wrong) {
  uint64_t bad = 0;
  for (uint64_t key : *keys) {
    auto pending = cache->get(key, [key] { return compute(key); });
    auto v = co_await std::move(pending);
    if (v->payload != key * 3) ++bad;
  }
  wrong->fetch_add(bad);
}

Future<void> fill(Cache* cache) {
  for (uint64_t key = 0; key < kKeys; key++) {
    auto pending = cache->get(key, [key] { return compute(key); });
    co_await std::move(pending);
  }
}

Future<void> run_ours(std::shared_ptr<ProdRuntime> rt, Cache* cache,
                      const std::vector<std::vector<uint64_t>>* keys, std::atomic<uint64_t>* wrong) {
  std::vector<std::unique_ptr<SpawnHandle>> tasks;
  for (int t = 0; t < kThreads; t++) {
    tasks.push_back(rt->spawn("bench_lookups", lookups(cache, &(*keys)[t], wrong)));
  }
  for (auto& t : tasks) co_await t->join();
}

double per_second(size_t n, Clock::duration d) {
  return static_cast<double>(n) / std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t per_thread = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500'000;
  auto keys = make_keys(per_thread);
  size_t total = per_thread * kThreads;

  auto rt = ProdRuntime::make(quorva::runtime::init_executor());
  Cache cache(rt, kKeys, 8, 1000, "bench_async_lru");
  rt->block_on("bench_fill", fill(&cache));
  MutexLru peer;
  for (uint64_t key = 0; key < kKeys; key++) peer.put(key, std::make_shared<const Value>(Value{key * 3}));

  double best_ours = 0, best_peer = 0;
  for (int round = 0; round < kRounds; round++) {
    std::atomic<uint64_t> wrong{0};
    auto start = Clock::now();
    rt->block_on("bench_main", run_ours(rt, &cache, &keys, &wrong));
    double ours = per_second(total, Clock::now() - start);

    std::atomic<uint64_t> peer_wrong{0};
    start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        uint64_t bad = 0;
        for (uint64_t key : keys[t]) {
          auto v = peer.get(key);
          if (!v || v->payload != key * 3) ++bad;
        }
        peer_wrong.fetch_add(bad);
      });
    }
    for (auto& th : threads) th.join();
    double theirs = per_second(total, Clock::now() - start);
    if (wrong.load() != 0 || peer_wrong.load() != 0) {
      std::fprintf(stderr, "wrong values: ours %lu, peer %lu\n",
                   static_cast<unsigned long>(wrong.load()),
                   static_cast<unsigned long>(peer_wrong.load()));
      return 1;
    }
    std::printf("round %d: ours %.0f lookups/s, peer %.0f lookups/s\n", round + 1, ours, theirs);
    best_ours = std::max(best_ours, ours);
    best_peer = std::max(best_peer, theirs);
  }
  std::printf("async lru hits %d threads: ours %.0f, peer %.0f, ratio %.2f (lookups/s, higher is better)\n",
              kThreads, best_ours, best_peer, best_ours / best_peer);
  return 0;
}
