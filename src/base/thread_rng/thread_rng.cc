#include "base/thread_rng/thread_rng.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quorva::thread_rng {

namespace {

// Bumped by every seed change; a thread whose generator is older reseeds at its next use.
std::atomic<uint64_t> g_generation{1};
std::mutex g_seed_mutex;
std::optional<uint64_t> g_seed;

struct ThreadState {
  uint64_t generation = 0;
  Generator generator;
};

}  // namespace

Generator& thread_rng() {
  thread_local ThreadState state;
  const uint64_t generation = g_generation.load(std::memory_order_acquire);
  if (state.generation != generation) {
    std::optional<uint64_t> seed;
    {
      std::lock_guard lock(g_seed_mutex);
      seed = g_seed;
    }
    if (seed) {
      state.generator.seed(*seed);
    } else {
      std::random_device device;
      std::seed_seq seq{device(), device(), device(), device()};
      state.generator.seed(seq);
    }
    state.generation = generation;
  }
  return state.generator;
}

void set_seed_for_testing(std::optional<uint64_t> seed) {
  {
    std::lock_guard lock(g_seed_mutex);
    g_seed = seed;
  }
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<uint32_t> random_permutation_prefix(uint32_t n, uint32_t k) {
  if (k > n) throw std::invalid_argument("permutation prefix longer than the permutation");
  // A Fisher-Yates shuffle whose array is the identity except where a swap wrote to it.
  std::unordered_map<uint32_t, uint32_t> swapped;
  swapped.reserve(k * 2);
  auto at = [&](uint32_t i) {
    const auto it = swapped.find(i);
    return it == swapped.end() ? i : it->second;
  };
  auto& rng = thread_rng();
  std::vector<uint32_t> out;
  out.reserve(k);
  for (uint32_t i = 0; i < k; ++i) {
    std::uniform_int_distribution<uint32_t> pick(i, n - 1);
    const uint32_t j = pick(rng);
    const uint32_t vi = at(i);
    const uint32_t vj = at(j);
    out.push_back(vj);
    swapped[j] = vi;
    swapped[i] = vj;
  }
  return out;
}

}  // namespace quorva::thread_rng
