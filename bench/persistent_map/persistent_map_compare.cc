// PersistentMap against absl::btree_map on the same random 64-bit keys, in one run:
// - copy cost at 1k, 10k, 100k and 1M entries (ours must stay flat; absl's deep copy is shown
//   for scale);
// - insert, lookup, scan and erase throughput at 1M entries;
// - inserts that keep every earlier version alive, so each one copies its path.
// The last two lines are the headline comparisons.
#include <absl/container/btree_map.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "base/persistent/persistent_map.h"

namespace {

using quorva::persistent::PersistentMap;
using Map = PersistentMap<std::uint64_t, std::uint64_t>;
using Peer = absl::btree_map<std::uint64_t, std::uint64_t>;
using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is otherwise unused.
template <class T>
void escape(T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

std::vector<std::uint64_t> random_keys(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> keys(n);
  for (std::uint64_t& k : keys) k = rng();
  return keys;
}

// Best of `reps` runs of `f`, in nanoseconds.
template <class F>
double best_ns(int reps, F f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    f();
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    best = std::min(best, ns);
  }
  return best;
}

Map build_ours(const std::vector<std::uint64_t>& keys) {
  Map m;
  for (std::uint64_t k : keys) m.insert(k, k);
  return m;
}
Peer build_peer(const std::vector<std::uint64_t>& keys) {
  Peer m;
  for (std::uint64_t k : keys) m.insert({k, k});
  return m;
}

}  // namespace

int main() {
  // ---- Copy cost by size ----
  // All sizes are built first and timed in alternating rounds, so that a busy moment on the
  // machine does not land on one size only.
  const std::size_t sizes[] = {1000, 10000, 100000, 1000000};
  std::vector<Map> maps;
  std::vector<Peer> peers;
  for (int s = 0; s < 4; ++s) {
    std::vector<std::uint64_t> keys = random_keys(sizes[s], 42 + s);
    maps.push_back(build_ours(keys));
    peers.push_back(build_peer(keys));
  }
  double copy_ns[4] = {1e300, 1e300, 1e300, 1e300};
  const int copies = 1000000;
  for (int round = 0; round < 7; ++round) {
    for (int s = 0; s < 4; ++s) {
      copy_ns[s] = std::min(copy_ns[s], best_ns(1, [&] {
                                          for (int i = 0; i < copies; ++i) {
                                            Map copy(maps[s]);
                                            escape(copy);
                                          }
                                        }) / copies);
    }
  }
  for (int s = 0; s < 4; ++s) {
    std::size_t n = sizes[s];
    int peer_copies = static_cast<int>(std::max<std::size_t>(3, 2000000 / n));
    double peer_ns = best_ns(3,
                             [&] {
                               for (int i = 0; i < peer_copies; ++i) {
                                 Peer copy(peers[s]);
                                 escape(copy);
                               }
                             }) /
                     peer_copies;
    std::printf("copy of %zu entries: ours %.2f ns, absl::btree_map %.0f ns\n", n, copy_ns[s],
                peer_ns);
  }
  maps.clear();
  peers.clear();

  // ---- Throughput at 1M entries ----
  const std::size_t n = 1000000;
  std::vector<std::uint64_t> keys = random_keys(n, 7);
  std::vector<std::uint64_t> probe = keys;
  std::shuffle(probe.begin(), probe.end(), std::mt19937_64(8));
  auto ops_per_s = [&](double ns) { return static_cast<double>(n) / (ns / 1e9); };

  double ours_insert = best_ns(3, [&] {
    Map m = build_ours(keys);
    escape(m);
  });
  double peer_insert = best_ns(3, [&] {
    Peer m = build_peer(keys);
    escape(m);
  });

  Map ours = build_ours(keys);
  Peer peer = build_peer(keys);
  std::uint64_t sink = 0;
  double ours_find = best_ns(3, [&] {
    for (std::uint64_t k : probe) sink += *ours.find(k);
  });
  double peer_find = best_ns(3, [&] {
    for (std::uint64_t k : probe) sink += peer.find(k)->second;
  });
  double ours_scan = best_ns(3, [&] {
    for (const auto& [k, v] : ours) sink += v;
  });
  double peer_scan = best_ns(3, [&] {
    for (const auto& [k, v] : peer) sink += v;
  });
  double ours_rscan = best_ns(3, [&] {
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) sink += it->second;
  });
  double peer_rscan = best_ns(3, [&] {
    for (auto it = peer.rbegin(); it != peer.rend(); ++it) sink += it->second;
  });
  // Erase from a fresh copy each time; the copy itself is not timed. Ours starts shared with
  // `ours`, so the first erase on each path copies it and the rest work in place.
  auto erase_ns = [&](const auto& full) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      auto m = full;
      auto start = Clock::now();
      for (std::uint64_t k : probe) m.erase(k);
      escape(m);
      best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return best;
  };
  double ours_erase = erase_ns(ours);
  double peer_erase = erase_ns(peer);
  // Every version stays alive until the next insert, so each insert copies its whole path.
  double ours_versioned = best_ns(3, [&] {
    Map m;
    for (std::uint64_t k : keys) {
      Map previous = m;
      m.insert(k, k);
      escape(previous);
    }
    escape(m);
  });
  escape(sink);

  auto line = [&](const char* topic, double ours_ns, double peer_ns) {
    double o = ops_per_s(ours_ns);
    double p = ops_per_s(peer_ns);
    std::printf("%s: ours %.0f, peer %.0f, ratio %.3f (ops/s, higher is better)\n", topic, o, p,
                o / p);
  };
  line("persistent map find vs absl::btree_map", ours_find, peer_find);
  line("persistent map scan vs absl::btree_map", ours_scan, peer_scan);
  line("persistent map reverse scan vs absl::btree_map", ours_rscan, peer_rscan);
  line("persistent map erase vs absl::btree_map", ours_erase, peer_erase);
  line("persistent map insert keeping every version vs absl::btree_map insert", ours_versioned,
       peer_insert);
  std::printf(
      "persistent map copy 1M vs 1k: ours %.2f, peer %.2f, ratio %.3f (copy time ratio, higher "
      "is better)\n",
      copy_ns[3], copy_ns[0], copy_ns[0] / copy_ns[3]);
  line("persistent map insert vs absl::btree_map", ours_insert, peer_insert);
  return 0;
}
