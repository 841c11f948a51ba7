#include "database/id_generator.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/error/error.h"

namespace quorva::database {

namespace {

constexpr uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void quarter_round(std::array<uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

uint32_t load_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::array<uint32_t, 16> block_words(const std::array<uint32_t, 8>& key, uint64_t counter,
                                     uint64_t stream, int rounds) {
  // "expand 32-byte k"
  std::array<uint32_t, 16> state = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = key[i];
  state[12] = static_cast<uint32_t>(counter);
  state[13] = static_cast<uint32_t>(counter >> 32);
  state[14] = static_cast<uint32_t>(stream);
  state[15] = static_cast<uint32_t>(stream >> 32);
  std::array<uint32_t, 16> x = state;
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += state[i];
  return x;
}

std::array<uint32_t, 8> key_words(const std::array<uint8_t, 32>& seed) {
  std::array<uint32_t, 8> key{};
  for (int i = 0; i < 8; ++i) key[i] = load_le(seed.data() + 4 * i);
  return key;
}

std::array<uint8_t, 2> day_bytes(uint64_t day) {
  std::array<uint8_t, 8> bytes{};
  for (int i = 0; i < 8; ++i) bytes[7 - i] = static_cast<uint8_t>(day >> (8 * i));
  bool high_zero = true;
  for (int i = 0; i < 6; ++i) high_zero = high_zero && bytes[i] == 0;
  if (!high_zero) {
    throw errors::Error(fmt::format(
        "Condition failed: `day_bytes[..6] == [0u8; 6]` ([{}, {}, {}, {}, {}, {}] vs [0, 0, 0, 0, "
        "0, 0])",
        bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]));
  }
  return {bytes[6], bytes[7]};
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(const std::array<uint8_t, 32>& seed) : key_(key_words(seed)) {}

std::array<uint8_t, 64> ChaCha12Rng::block(const std::array<uint8_t, 32>& key, uint64_t counter,
                                           uint64_t stream, int rounds) {
  auto words = block_words(key_words(key), counter, stream, rounds);
  std::array<uint8_t, 64> out{};
  for (int i = 0; i < 16; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

void ChaCha12Rng::refill() {
  for (uint64_t b = 0; b < 4; ++b) {
    auto words = block_words(key_, counter_ + b, stream_, 12);
    for (int i = 0; i < 16; ++i) buffer_[16 * b + i] = words[i];
  }
  counter_ += 4;
  index_ = 0;
}

uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= buffer_.size()) refill();
  return buffer_[index_++];
}

TransactionIdGenerator TransactionIdGenerator::make(runtime::Runtime& rt) {
  // One draw for the whole seed: every call into the system generator has a cost of its own.
  std::array<uint8_t, 32> seed{};
  rt.rng()->fill_bytes(seed);
  auto since_epoch = rt.system_time().time_since_epoch();
  if (since_epoch.count() < 0) throw errors::Error("system time before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return from_seed(seed, static_cast<uint64_t>(seconds) / 86400);
}

TransactionIdGenerator TransactionIdGenerator::clone_for_snapshot_query(runtime::Runtime& rt) const {
  std::array<uint8_t, 32> seed{};
  rt.rng()->fill_bytes(seed);
  return TransactionIdGenerator(seed, day_);
}

TransactionIdGenerator TransactionIdGenerator::from_seed(const std::array<uint8_t, 32>& seed,
                                                         uint64_t day) {
  return TransactionIdGenerator(seed, day_bytes(day));
}

value::InternalId TransactionIdGenerator::generate_internal() {
  std::array<uint8_t, 16> bytes{};
  // Four whole words: 16 bytes, of which the last two are dropped.
  for (int w = 0; w < 4; ++w) {
    uint32_t word = rng_.next_u32();
    for (int b = 0; b < 4; ++b) {
      size_t i = static_cast<size_t>(4 * w + b);
      if (i < 14) bytes[i] = static_cast<uint8_t>(word >> (8 * b));
    }
  }
  bytes[14] = day_[0];
  bytes[15] = day_[1];
  return value::InternalId(bytes);
}

value::ResolvedDocumentId TransactionIdGenerator::generate_resolved(
    const value::TabletIdAndTableNumber& table) {
  return value::ResolvedDocumentId{
      table.tablet_id, value::DeveloperDocumentId(table.table_number, generate_internal())};
}

}  // namespace quorva::database
