#pragma once
// The SHA-256 digest of an HTTP body, sent in the "digest" header.
#include <string>
#include <string_view>

#include "value/sha256.h"

namespace quorva::common::types {

inline constexpr std::string_view DIGEST_HEADER = "digest";

struct DigestHeader {
  value::Sha256Digest digest;

  // "sha-256=<standard padded base64 of the digest>". Base64 text holds no control byte, so the
  // result is always a valid header value (checked anyway: a control byte is refused with the
  // plain error "invalid HTTP header value").
  std::string to_header_value() const;
};

// Whether `text` may stand as an HTTP header value: no byte 0-8, 10-31 or 127 (tab is allowed).
bool is_valid_header_value(std::string_view text) noexcept;

}  // namespace quorva::common::types
