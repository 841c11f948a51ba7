#pragma once
// The layers of the routes that take a pushed deployment (large JSON bodies a client may
// compress), from the outside in:
//   1. an error in the two layers below is answered 500 with an empty body (the handler's own
//      failures are answered by the router as usual);
//   2. the body is decoded by its `Content-Encoding`: "gzip" and "br" are decoded as the handler
//      reads (the header and `Content-Length` are removed), "identity" or no header pass the body
//      unchanged, any other value is answered 415 with an empty body and `Accept-Encoding:
//      gzip,br` before the handler runs;
//   3. the request's body limit becomes `max_decoded_bytes`, which the body extractors count on
//      the decoded bytes. Decoding runs in bounded steps, so a small body that inflates beyond
//      the limit is refused without being held whole.
// A body that fails to decode makes the handler's body read fail (400 "BadJsonBody").
#include <cstdint>
#include <string_view>

#include "common/http/router.h"

namespace quorva::common::http {

// The `Accept-Encoding` of a 415 answer.
inline constexpr std::string_view kPushAcceptEncoding = "gzip,br";

// The three layers above as one middleware.
Middleware push_layers(uint64_t max_decoded_bytes);

// `body` decoded by the coding named by a `Content-Encoding` value ("gzip" or "br"), each piece
// at most 64 KiB; null for any other value.
BodyStreamPtr decoded_body(BodyStreamPtr body, std::string_view content_encoding);

}  // namespace quorva::common::http
