#pragma once
// The HTTP-action mount of the main port: every request under "/http" runs the deployment's HTTP
// actions (`ApplicationApi::execute_http_action`), and the action's response is streamed back
// while the action runs.
//
// The request the action sees: the method, all headers, the full URL rebuilt from the scheme the
// client used (`x-forwarded-proto`, else the `proto` of the first `Forwarded` element, else
// "http"), the host the request was addressed to and the target below the "/http" mount; and,
// for methods other than GET, HEAD and OPTIONS, the body as a stream of chunks (a failed read
// arrives as an error item). The body is capped at the route's body limit (the main port mounts
// these routes with `kHttpActionBodyLimit`): a larger declared `Content-Length` is answered 413
// "PayloadTooLarge" before the action starts, and a body that grows past the cap (chunked) ends
// with an error item once it does.
//
// The answer: the first part the action produces must be its head (status and headers, sent as
// they are); a run that fails before it answers that failure's HTTP error, and a run that ends
// or sends a body chunk first, 500 "Did not receive HTTP response head first". Body chunks are
// passed on one at a time as the action sends them. A failure after the head, or a second head,
// cuts the body off (the connection closes under it).
//
// Reading the request body: an HTTP/1.1 connection is read and written by one task at a time, so
// the body is read only while this module waits for the action (for its head, or for its next
// part); a read in progress finishes before the waiting part is handed on. At most
// `kBodyReadAhead` chunks wait unread by the action.
//
// A failed authentication does not refuse the request: the action runs with the unknown
// identity, carrying the failure's metadata.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/message.h"
#include "common/http/router.h"
#include "common/runtime/bounded_channel.h"
#include "local_backend/router_state.h"
#include "udf/http_action.h"

namespace quorva::local_backend {

// Chunks of the request body read ahead of the action.
inline constexpr size_t kBodyReadAhead = 8;

// The `proto` of the first element of the `Forwarded` header, trimmed of white space and then of
// double quotes; none without the header, with a value that is not visible ASCII, or without a
// `proto` pair (matched ignoring ASCII case) in the first element.
std::optional<std::string> parse_forwarded(const common::http::Fields& headers);

// A response head's "content-length": counted when it is visible ASCII and an unsigned 64-bit
// decimal number (one leading "+" allowed); none otherwise.
std::optional<uint64_t> declared_content_length(const udf::HttpActionResponseHead& head);

// The request as the action sees it, taken from `request` with its body: the head (method,
// headers and the full URL, see the file comment) and, for methods other than GET, HEAD and
// OPTIONS, the channel the action reads the body from. A request without any host answers 500
// "Host header not present"; a URL that does not parse, 500 "Invalid URL".
struct ExtractHttpRequestMetadata {
  udf::HttpActionRequest value;
  // The connection's body and the sending end of the action's body channel, which the response
  // stream feeds while it waits for the action; none without a body (the action's body stream
  // is then empty).
  common::http::BodyStreamPtr body_source;
  std::optional<runtime::BoundedSender<udf::HttpBodyItem>> body_sender;

  static ExtractHttpRequestMetadata extract(common::http::Request& request);
};

// Answers one request under the mount (the handler of every method).
runtime::Future<common::http::Response> http_any_method(RouterState state,
                                                        common::http::Request& request);

// The routes of the mount, relative to "/http": GET, POST, DELETE, PATCH, PUT and OPTIONS on "/"
// and "/*rest" (GET also answers HEAD).
common::http::Router http_action_handler(RouterState state);

}  // namespace quorva::local_backend
