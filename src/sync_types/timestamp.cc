#include "sync_types/timestamp.h"

#include <fmt/format.h>

#include "base/error/error.h"

namespace quorva::sync_types {

Timestamp Timestamp::from_i64(int64_t nanos) {
  if (nanos < 0) throw errors::Error("out of range integral type conversion attempted");
  return Timestamp(static_cast<uint64_t>(nanos));
}

Timestamp Timestamp::from_u64(uint64_t nanos) {
  if (nanos > kMaxNanos) throw errors::Error(fmt::format("ts {} too large", nanos));
  return Timestamp(nanos);
}

}  // namespace quorva::sync_types
