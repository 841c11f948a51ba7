#pragma once
// The generator of the internal ids of new documents (and of new tablets), one per transaction.
// An id is 14 bytes of ChaCha12 output followed by the last two bytes of the day number (days
// since 1970-01-01 in the system clock, big-endian), so ids are unpredictable, practically never
// collide, and ids made on the same day share their last two bytes.
#include <array>
#include <cstdint>

#include "base/chacha/chacha12.h"
#include "common/runtime/runtime.h"
#include "value/document_id.h"
#include "value/internal_id.h"
#include "value/table_mapping.h"

namespace quorva::database {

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
  chacha::ChaCha12Rng rng_;
  std::array<uint8_t, 2> day_;
};

}  // namespace quorva::database
