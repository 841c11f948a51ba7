#pragma once
// A request body's declared length against the limit of its route, and the answer to a body over
// it: what lets a handler refuse a body on its head, before any of it is read.
#include <cstdint>
#include <optional>

#include "common/http/message.h"

namespace quorva::common::http {

// The body's length as its `Content-Length` declares it; none without one (the serving loop
// refuses a value that is not a plain decimal number before any handler runs).
std::optional<uint64_t> declared_length(const Request& request);

// Whether the declared length is above the limit that applies to the request.
bool declared_over_limit(const Request& request);

// 413 "PayloadTooLarge" for a body over `limit`, as {"code", "message"}; `declared` is its
// declared length when it has one.
Response payload_too_large(std::optional<uint64_t> declared, uint64_t limit);

}  // namespace quorva::common::http
