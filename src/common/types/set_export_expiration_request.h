#pragma once
// The body of the request that sets a snapshot export's expiry.
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record.h"

namespace quorva::common::types {

struct SetExportExpirationRequest {
  // Nanoseconds since the Unix epoch.
  uint64_t expiration_ts_ns = 0;

  // {"expirationTsNs": <u64>} (other members ignored), or the array [<u64>]. Failures are the JSON
  // reader's data errors with the failing member's path: "missing field `expirationTsNs`",
  // "duplicate field `expirationTsNs`", "invalid length 0, expected struct
  // SetExportExpirationRequest with 1 element", "invalid type: ..., expected struct
  // SetExportExpirationRequest", or the number's own type or range error.
  static SetExportExpirationRequest from_json(std::string_view text);
  static SetExportExpirationRequest read(json::Reader& r, const json::PathStep& step = {});

  friend bool operator==(const SetExportExpirationRequest&,
                         const SetExportExpirationRequest&) = default;
};

}  // namespace quorva::common::types
