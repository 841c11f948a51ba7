// Snapshots shared between threads: readers copy, walk and drop them while a writer derives new
// versions from the same nodes. Run under AddressSanitizer, a wrong count shows as a
// use-after-free or a leak; a torn version shows as wrong contents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/persistent/persistent_map.h"
#include "base/persistent/persistent_vector.h"

namespace quorva::persistent {
namespace {
namespace concurrent_read_test {

using Map = PersistentMap<std::uint64_t, std::uint64_t, std::less<std::uint64_t>, 7>;
using Vec = PersistentVector<std::uint64_t>;

constexpr std::uint64_t kWindow = 300;

// Version v holds the keys (v - kWindow, v] (those above 0) mapped to twice the key, and the
// vector 0..v-1.
bool version_ok(const Map& map, const Vec& vec, std::uint64_t v) {
  std::uint64_t first = v > kWindow ? v - kWindow + 1 : 1;
  if (map.size() != v - first + 1 || vec.size() != v) return false;
  std::uint64_t expect = first;
  for (const auto& [k, val] : map) {
    if (k != expect || val != 2 * k) return false;
    ++expect;
  }
  for (auto it = map.rbegin(); it != map.rend(); ++it) {
    if (it->first != --expect) return false;
  }
  std::uint64_t i = 0;
  for (std::uint64_t x : vec) {
    if (x != i++) return false;
  }
  return v == 0 || (*map.find(v) == 2 * v && map.lower_bound(first)->first == first);
}

TEST(PersistentConcurrency, ReadersCopyAndDropSnapshotsWhileAWriterDerivesVersions) {
  struct Published {
    Map map;
    Vec vec;
    std::uint64_t version = 0;
  };
  std::mutex mu;
  Published latest;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<std::uint64_t> reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      std::deque<Published> held;  // keep a few old versions alive, drop them later
      while (!done.load(std::memory_order_acquire)) {
        Published snap;
        {
          std::lock_guard<std::mutex> lock(mu);
          snap = latest;
        }
        if (!version_ok(snap.map, snap.vec, snap.version)) bad.fetch_add(1);
        held.push_back(std::move(snap));
        if (held.size() > 4) held.pop_front();
        reads.fetch_add(1, std::memory_order_relaxed);
      }
      for (const Published& p : held) {
        if (!version_ok(p.map, p.vec, p.version)) bad.fetch_add(1);
      }
    });
  }

  std::thread writer([&] {
    for (std::uint64_t v = 1; v <= 4000; ++v) {
      Published next;
      {
        std::lock_guard<std::mutex> lock(mu);
        next = latest;
      }
      next.map.insert(v, 2 * v);
      if (v > kWindow) next.map.erase(v - kWindow);
      next.vec.push_back(v - 1);
      next.version = v;
      std::lock_guard<std::mutex> lock(mu);
      latest = std::move(next);
    }
    done.store(true, std::memory_order_release);
  });
  writer.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0u);
  EXPECT_TRUE(version_ok(latest.map, latest.vec, 4000));
}

TEST(PersistentConcurrency, ManyThreadsReadOneSharedMapAtOnce) {
  Map shared;
  Vec shared_vec;
  for (std::uint64_t k = 1; k <= 5000; ++k) shared.insert(k, 2 * k);
  for (std::uint64_t k = 0; k < 5000; ++k) shared_vec.push_back(k);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        Map mine = shared;  // copies race on the root count
        Vec mine_vec = shared_vec;
        std::uint64_t sum = 0;
        for (const auto& [k, v] : shared) sum += v - 2 * k;
        for (std::uint64_t x : mine_vec) sum += x;
        if (sum != 5000ull * 4999 / 2 || mine.size() != 5000) bad.fetch_add(1);
        // A private change must stay private.
        mine.insert_or_assign(static_cast<std::uint64_t>(t + 1), 0);
        mine_vec.set(static_cast<std::size_t>(t), 0);
        if (*shared.find(static_cast<std::uint64_t>(t + 1)) !=
                2 * static_cast<std::uint64_t>(t + 1) ||
            shared_vec[static_cast<std::size_t>(t)] != static_cast<std::uint64_t>(t)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(shared.check_invariants());
}

}  // namespace concurrent_read_test
}  // namespace
}  // namespace quorva::persistent
