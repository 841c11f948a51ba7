// Micro-benchmarks of the persistent map's hot operations, beside absl::btree_map.
#include <absl/container/btree_map.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/persistent/persistent_map.h"

namespace {

using Map = quorva::persistent::PersistentMap<std::uint64_t, std::uint64_t>;
using Peer = absl::btree_map<std::uint64_t, std::uint64_t>;

std::vector<std::uint64_t> random_keys(std::size_t n) {
  std::mt19937_64 rng(n);
  std::vector<std::uint64_t> keys(n);
  for (std::uint64_t& k : keys) k = rng();
  return keys;
}

template <class M>
M build(const std::vector<std::uint64_t>& keys) {
  M m;
  for (std::uint64_t k : keys) m.insert({k, k});
  return m;
}

template <class M>
void BM_Copy(benchmark::State& state) {
  M m = build<M>(random_keys(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    M copy(m);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy<Map>)->Range(1000, 1000000);

template <class M>
void BM_Insert(benchmark::State& state) {
  std::vector<std::uint64_t> keys = random_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    M m = build<M>(keys);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Insert<Map>)->Range(1000, 1000000);
BENCHMARK(BM_Insert<Peer>)->Range(1000, 1000000);

template <class M>
void BM_Find(benchmark::State& state) {
  std::vector<std::uint64_t> keys = random_keys(static_cast<std::size_t>(state.range(0)));
  M m = build<M>(keys);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.find(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Find<Map>)->Range(1000, 1000000);
BENCHMARK(BM_Find<Peer>)->Range(1000, 1000000);

template <class M>
void BM_Scan(benchmark::State& state) {
  M m = build<M>(random_keys(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& e : m) sum += e.second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Scan<Map>)->Range(1000, 1000000);
BENCHMARK(BM_Scan<Peer>)->Range(1000, 1000000);

// One insert into a copy of a shared map: the cost of a transaction's first write.
void BM_InsertIntoSharedCopy(benchmark::State& state) {
  std::vector<std::uint64_t> keys = random_keys(static_cast<std::size_t>(state.range(0)));
  Map m = build<Map>(keys);
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    Map copy(m);
    copy.insert(rng(), 0);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_InsertIntoSharedCopy)->Range(1000, 1000000);

}  // namespace
