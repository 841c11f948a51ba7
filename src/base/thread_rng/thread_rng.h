#pragma once
// One pseudo-random generator per thread, seeded from the operating system (std::random_device)
// on its first use, for the samplers and builds that need no reproducible draws. Tests make the
// draws reproducible with `set_seed_for_testing`: from then on every thread's generator restarts
// from that seed at its next use.
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace quorva::thread_rng {

using Generator = std::mt19937_64;

// The calling thread's generator.
Generator& thread_rng();

// A fixed seed for every thread's generator (none: back to seeds from the system). Each call
// restarts the generators, so a test sees the same draws after each call with the same seed.
void set_seed_for_testing(std::optional<uint64_t> seed);

// The first `k` entries (k <= n) of a uniformly random permutation of 0 .. n - 1, drawn from the
// calling thread's generator. Only the drawn part of the permutation is produced, so the cost is
// O(k) whatever n is.
std::vector<uint32_t> random_permutation_prefix(uint32_t n, uint32_t k);

}  // namespace quorva::thread_rng
