#pragma once
// The generator of the internal ids of new documents (and of new tablets), one per transaction.
// An id is 14 bytes of ChaCha12 output followed by the last two bytes of the day number (days
// since 1970-01-01 in the system clock, big-endian), so ids are unpredictable, practically never
// collide, and ids made on the same day share their last two bytes.
#include <array>
#include <cstdint>

#include "common/runtime/runtime.h"
#include "value/document_id.h"
#include "value/internal_id.h"
#include "value/table_mapping.h"

namespace quorva::database {

// The ChaCha stream cipher with 12 rounds as a random number generator: 256-bit key, 64-bit block
// counter (words 12-13) and 64-bit stream number (words 14-15), four blocks computed at a time.
class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(const std::array<uint8_t, 32>& seed);

  uint32_t next_u32();

  // One 64-byte block of ChaCha with `rounds` rounds (12 here; 20 lets tests compare the core
  // with other ChaCha20 implementations).
  static std::array<uint8_t, 64> block(const std::array<uint8_t, 32>& key, uint64_t counter,
                                       uint64_t stream, int rounds);

 private:
  void refill();

  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  uint64_t stream_ = 0;
  std::array<uint32_t, 64> buffer_{};
  size_t index_ = 64;  // 64: the buffer is used up
};

class TransactionIdGenerator {
 public:
  // Seeds from 32 draws of the runtime's random source and fixes the day from its clock. Fails
  // for a clock before the epoch and from day 65536 on ("Condition failed: `day_bytes[..6] ==
  // [0u8; 6]`").
  static TransactionIdGenerator make(runtime::Runtime& rt);
  // From a known seed and day number (the same checks on the day).
  static TransactionIdGenerator from_seed(const std::array<uint8_t, 32>& seed, uint64_t day);

  value::InternalId generate_internal();
  value::ResolvedDocumentId generate_resolved(const value::TabletIdAndTableNumber& table);

  // The generator of a snapshot-query clone of the transaction: freshly seeded from the runtime
  // (same day), so ids the clone makes never repeat ids its origin makes.
  TransactionIdGenerator clone_for_snapshot_query(runtime::Runtime& rt) const;

  std::array<uint8_t, 2> day() const noexcept { return day_; }

 private:
  TransactionIdGenerator(const std::array<uint8_t, 32>& seed, std::array<uint8_t, 2> day)
      : rng_(seed), day_(day) {}
  ChaCha12Rng rng_;
  std::array<uint8_t, 2> day_;
};

}  // namespace quorva::database
