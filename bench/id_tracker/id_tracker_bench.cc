// Micro-benchmarks of the loaded id tracker: lookups of present and absent ids, and get_quorva_id,
// in trackers of 10k and 1M ids (cache-resident and not).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "common/id_tracker/memory_id_tracker.h"
#include "common/id_tracker/static_id_tracker.h"

namespace {

using quorva::common::id_tracker::MemoryIdTracker;
using quorva::common::id_tracker::QuorvaId;
using quorva::common::id_tracker::StaticIdTracker;

struct Fixture {
  std::vector<QuorvaId> present;
  std::vector<QuorvaId> absent;
  std::unique_ptr<StaticIdTracker> tracker;
};

QuorvaId random_id(std::mt19937_64& rng) {
  QuorvaId id;
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  return id;
}

const Fixture& fixture(uint32_t n) {
  static std::map<uint32_t, Fixture> cache;
  auto [it, inserted] = cache.try_emplace(n);
  Fixture& f = it->second;
  if (!inserted) return f;
  std::mt19937_64 rng(n);
  MemoryIdTracker t;
  for (uint32_t i = 0; i < n; ++i) {
    f.present.push_back(random_id(rng));
    t.insert(i, f.present.back());
    f.absent.push_back(random_id(rng));
  }
  std::shuffle(f.present.begin(), f.present.end(), rng);
  std::string dir = (std::filesystem::temp_directory_path() / "id-tracker-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) std::abort();
  t.write_id_tracker_to_path(std::filesystem::path(dir) / "t");
  f.tracker = std::make_unique<StaticIdTracker>(
      StaticIdTracker::load_from_path(std::filesystem::path(dir) / "t"));
  std::filesystem::remove_all(dir);
  return f;
}

void BM_LookupPresent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.tracker->lookup(f.present[i]));
    if (++i == f.present.size()) i = 0;
  }
}
BENCHMARK(BM_LookupPresent)->Arg(10'000)->Arg(1'000'000);

void BM_LookupAbsent(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.tracker->lookup(f.absent[i]));
    if (++i == f.absent.size()) i = 0;
  }
}
BENCHMARK(BM_LookupAbsent)->Arg(10'000)->Arg(1'000'000);

void BM_GetQuorvaId(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  std::mt19937 rng(1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.tracker->get_quorva_id(rng() % f.tracker->count()));
  }
}
BENCHMARK(BM_GetQuorvaId)->Arg(10'000)->Arg(1'000'000);

}  // namespace
