#include "base/succinct/binary_fuse.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error/error.h"

namespace quorva::succinct {

namespace {

constexpr uint32_t kMaxAttempts = 1000;
constexpr uint32_t kMaxSegmentLength = 262144;

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Successive seeds: a fixed splitmix64 sequence, so that builds are reproducible.
uint64_t next_seed(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint16_t fingerprint(uint64_t hash) { return static_cast<uint16_t>(hash ^ (hash >> 32)); }

}  // namespace

uint64_t BinaryFuse16::hash(uint64_t key) const { return mix(key + seed_); }

BinaryFuse16::Slots BinaryFuse16::slots(uint64_t hash) const {
  const auto hi =
      static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * segment_count_length_) >> 64);
  Slots s;
  s.h[0] = static_cast<uint32_t>(hi);
  s.h[1] = s.h[0] + segment_length_;
  s.h[2] = s.h[1] + segment_length_;
  s.h[1] ^= static_cast<uint32_t>(hash >> 18) & segment_length_mask_;
  s.h[2] ^= static_cast<uint32_t>(hash) & segment_length_mask_;
  return s;
}

BinaryFuse16 BinaryFuse16::build(std::span<const uint64_t> input) {
  std::vector<uint64_t> keys(input.begin(), input.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  BinaryFuse16 f;
  const size_t size = keys.size();
  if (size == 0) return f;

  // Three segments per key window; the array is about 1.125 times the keys for large sets, more
  // for small ones, where peeling needs the slack.
  const double log_size = std::log(static_cast<double>(size));
  uint32_t segment_length =
      size == 1
          ? 4u
          : uint32_t{1} << static_cast<unsigned>(std::floor(log_size / std::log(3.33) + 2.25));
  segment_length = std::min(segment_length, kMaxSegmentLength);
  const double size_factor =
      size <= 1 ? 0.0 : std::max(1.125, 0.875 + 0.25 * std::log(1e6) / log_size);
  const auto capacity = static_cast<int64_t>(std::round(static_cast<double>(size) * size_factor));
  const int64_t init_segments = (capacity + segment_length - 1) / segment_length - 2;
  int64_t array_length = std::max<int64_t>(0, init_segments + 2) * segment_length;
  int64_t segment_count = (array_length + segment_length - 1) / segment_length;
  segment_count = segment_count <= 2 ? 1 : segment_count - 2;
  array_length = (segment_count + 2) * segment_length;
  if (array_length > int64_t{UINT32_MAX}) throw errors::Error("binary fuse filter: too many keys");
  f.segment_length_ = segment_length;
  f.segment_length_mask_ = segment_length - 1;
  f.segment_count_length_ = static_cast<uint32_t>(segment_count * segment_length);

  const auto slots_len = static_cast<size_t>(array_length);
  std::vector<uint32_t> counts(slots_len);  // keys per slot << 2 | XOR of their slot numbers
  std::vector<uint64_t> hashes(slots_len);  // XOR of their hashes
  std::vector<uint32_t> queue;
  std::vector<std::pair<uint64_t, uint8_t>> peeled;  // (hash, which of its slots peeled it)
  uint64_t seed_state = 0x5151d2f1c0a79e3bULL;
  for (uint32_t attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    f.seed_ = next_seed(seed_state);
    f.attempts_ = attempt;
    std::fill(counts.begin(), counts.end(), 0);
    std::fill(hashes.begin(), hashes.end(), 0);
    for (uint64_t key : keys) {
      const uint64_t h = f.hash(key);
      const Slots s = f.slots(h);
      for (uint32_t j = 0; j < 3; ++j) {
        counts[s.h[j]] = (counts[s.h[j]] + 4) ^ j;
        hashes[s.h[j]] ^= h;
      }
    }
    queue.clear();
    peeled.clear();
    for (uint32_t i = 0; i < slots_len; ++i) {
      if (counts[i] >> 2 == 1) queue.push_back(i);
    }
    while (!queue.empty()) {
      const uint32_t i = queue.back();
      queue.pop_back();
      if (counts[i] >> 2 != 1) continue;
      const uint64_t h = hashes[i];
      const auto found = static_cast<uint8_t>(counts[i] & 3);
      peeled.emplace_back(h, found);
      const Slots s = f.slots(h);
      for (uint32_t j = 0; j < 3; ++j) {
        const uint32_t slot = s.h[j];
        counts[slot] = (counts[slot] - 4) ^ j;
        hashes[slot] ^= h;
        if (j != found && counts[slot] >> 2 == 1) queue.push_back(slot);
      }
    }
    if (peeled.size() == size) break;
    if (attempt == kMaxAttempts) {
      throw errors::Error("binary fuse filter: no seed out of " + std::to_string(kMaxAttempts) +
                          " peels the " + std::to_string(size) + " keys");
    }
  }
  // Fill in reverse peeling order: each key's own slot is written after the slots of the keys
  // peeled later, which it reads.
  f.fingerprints_.assign(slots_len, 0);
  for (auto it = peeled.rbegin(); it != peeled.rend(); ++it) {
    const auto [h, found] = *it;
    const Slots s = f.slots(h);
    uint16_t fp = fingerprint(h);
    for (uint32_t j = 0; j < 3; ++j) {
      if (j != found) fp ^= f.fingerprints_[s.h[j]];
    }
    f.fingerprints_[s.h[found]] = fp;
  }
  return f;
}

bool BinaryFuse16::contains(uint64_t key) const {
  if (fingerprints_.empty()) return false;
  const uint64_t h = hash(key);
  const Slots s = slots(h);
  return (fingerprint(h) ^ fingerprints_[s.h[0]] ^ fingerprints_[s.h[1]] ^ fingerprints_[s.h[2]]) ==
         0;
}

}  // namespace quorva::succinct
