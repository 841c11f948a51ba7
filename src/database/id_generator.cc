#include "database/id_generator.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "base/error/error.h"

namespace quorva::database {

namespace {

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
