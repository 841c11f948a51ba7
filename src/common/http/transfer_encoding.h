#pragma once
// Whether an HTTP/1.1 request's framing can be trusted (RFC 9112, 6.1 and 6.3).
//
// A request with Transfer-Encoding is read only when its codings are exactly `chunked`: any other
// list would have this server and a proxy in front of it disagree on where the body ends, and
// the bytes after it would then be read as a request of their own (request smuggling). Such a
// request is refused and its connection closed after the answer:
//   - 400 when the body's end cannot be found: the final coding is not chunked, chunked is applied
//     twice, the value is empty or malformed, Content-Length is given as well, or the request is
//     HTTP/1.0 (which has no transfer codings);
//   - 501 when the final coding is chunked but another coding comes before it (`gzip, chunked`):
//     no content coding of request bodies is decoded here.
#include <cstdint>
#include <optional>

#include "common/http/message.h"

namespace quorva::common::http {

// The refusal for a request head whose framing is not trusted; none when it is (no
// Transfer-Encoding, or exactly `chunked` without Content-Length on HTTP/1.1).
std::optional<Status> transfer_encoding_refusal(const Fields& headers, unsigned version);

}  // namespace quorva::common::http
