#pragma once
// An HTTP action's request, its streamed response and the record of its run.
//
// The response travels as parts through one channel per layer: the consumer of a response (the
// HTTP front door, the dispatch layer, the function runner) makes an unbounded channel, keeps the
// receiving end and hands a streamer over its sending end to the layer below, which forwards
// every part it receives into it. Each streamer enforces the order (exactly one head, then body
// chunks) and keeps a byte count and a running SHA-256 of the body it accepted.
//
// Copies of one streamer write into the same channel. They share whether the head was sent, so a
// second head is refused whichever copy sends it (the application facade keeps a copy for an
// error response while the run streams through another; once the run has sent a head, the facade
// can only log). Byte count and digest are each copy's own. The head check and the send happen
// under the shared lock, so a copy's body chunk never overtakes the head another copy sent.
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/semver/semver.h"
#include "base/url/url.h"
#include "common/errors/js_error.h"
#include "common/functions/http_action_route.h"
#include "common/identity/inert_identity.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/runtime.h"
#include "packed_value/byte_buffer.h"
#include "sync_types/duration.h"
#include "udf/syscall_trace.h"
#include "value/sha256.h"

namespace quorva::udf {

// Header names and values in the order they came; a name may repeat.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpActionRequestHead {
  HttpActionRequestHead(HttpHeaders headers, url::Url url, boost::beast::http::verb method,
                        std::string method_text = {})
      : headers(std::move(headers)),
        url(std::move(url)),
        method(method),
        method_text(std::move(method_text)) {}

  HttpHeaders headers;
  url::Url url;
  boost::beast::http::verb method = boost::beast::http::verb::get;
  // The method as received: the standard name, or an extension method's own text (where
  // `method` is `unknown`). Empty when the head was made from the method alone.
  std::string method_text;

  // The method's name as the script sees it: the standard name, or the extension method's text.
  std::string method_name() const;

  // The route under which a request that failed before routing is logged: its method (HEAD and
  // methods that cannot be routed as GET) and the path of its URL, not marked as matched.
  common::functions::HttpActionRoute route_for_failure() const;
};

// One item of a request body stream: a chunk of bytes, or the error that ended the stream.
using HttpBodyItem = std::variant<packed_value::ByteBuffer, errors::Error>;

struct HttpActionRequest {
  HttpActionRequestHead head;
  // None for a request without a body; its end is the end of the body.
  std::optional<runtime::BoundedReceiver<HttpBodyItem>> body;
};

struct HttpActionResponseHead {
  uint16_t status = 200;
  HttpHeaders headers;
  friend bool operator==(const HttpActionResponseHead&, const HttpActionResponseHead&) = default;
};

class HttpActionResponsePart {
 public:
  HttpActionResponsePart(HttpActionResponseHead head)  // NOLINT(google-explicit-constructor)
      : v_(std::move(head)) {}
  HttpActionResponsePart(packed_value::ByteBuffer chunk)  // NOLINT(google-explicit-constructor)
      : v_(std::move(chunk)) {}

  // A complete JSON response: a head with the status and content-type "application/json", and
  // the value as compact JSON text.
  static std::vector<HttpActionResponsePart> from_json(uint16_t status, json::Value value);
  // A complete text response: content-type "text/plain; charset=utf-8" and the text's bytes.
  static std::vector<HttpActionResponsePart> from_text(uint16_t status, std::string text);

  bool is_head() const { return std::holds_alternative<HttpActionResponseHead>(v_); }
  const HttpActionResponseHead* head() const { return std::get_if<HttpActionResponseHead>(&v_); }
  const packed_value::ByteBuffer* body_chunk() const {
    return std::get_if<packed_value::ByteBuffer>(&v_);
  }

  friend bool operator==(const HttpActionResponsePart&, const HttpActionResponsePart&) = default;

 private:
  std::variant<HttpActionResponseHead, packed_value::ByteBuffer> v_;
};

using HttpResponseSender = runtime::BoundedSender<HttpActionResponsePart>;
using HttpResponseReceiver = runtime::BoundedReceiver<HttpActionResponsePart>;

// The two ends of one response stream (unbounded: producing never waits for the client).
std::pair<HttpResponseSender, HttpResponseReceiver> http_response_channel();

class HttpActionResponseStreamer {
 public:
  explicit HttpActionResponseStreamer(HttpResponseSender sender);
  // A second writer on the same channel: same head state (shared), same byte count and digest
  // state (copied).
  HttpActionResponseStreamer(const HttpActionResponseStreamer&) = default;
  HttpActionResponseStreamer& operator=(const HttpActionResponseStreamer&) = default;
  HttpActionResponseStreamer(HttpActionResponseStreamer&&) noexcept = default;
  HttpActionResponseStreamer& operator=(HttpActionResponseStreamer&&) noexcept = default;

  // Sends one part. A head after a head (from this or any copy) fails with "Sending HTTP response
  // head after other response parts"; a body chunk before any head with "Sending response body
  // before response head"; either part is dropped and the stream stays usable. An accepted chunk
  // is counted and hashed first; when the receiving end is gone, the part comes back undelivered
  // (no error). A byte count beyond 64 bits is an internal failure.
  std::optional<HttpActionResponsePart> send_part(HttpActionResponsePart part);

  // The digest of the body bytes accepted by this streamer; releases its end of the channel (the
  // stream ends when the last end is released).
  value::Sha256Digest complete() &&;

  // The head that was sent (by any copy), once one was.
  std::optional<HttpActionResponseHead> head() const;
  uint64_t total_body_size() const { return total_body_size_; }
  // Whether the receiving end is gone (the client disconnected).
  bool receiver_gone() const { return sender_.is_closed(); }
  // Set once the receiving end is gone.
  std::shared_ptr<runtime::AsyncEvent> receiver_gone_event() const {
    return sender_.receiver_gone_event();
  }

 private:
  struct HeadState {
    std::mutex mu;
    std::optional<HttpActionResponseHead> head;
  };
  std::shared_ptr<HeadState> head_state_;
  HttpResponseSender sender_;
  uint64_t total_body_size_ = 0;
  value::Sha256 body_sha256_;
};

// The response was produced through the stream.
struct HttpActionStreamed {
  friend bool operator==(const HttpActionStreamed&, const HttpActionStreamed&) = default;
};
using HttpActionResult = std::variant<HttpActionStreamed, errors::JsError>;

struct HttpActionOutcome {
  HttpActionRequestHead request_head;
  common::identity::InertIdentity identity;
  common::functions::HttpActionRoute route;
  HttpActionResult result;
  runtime::UnixTimestamp unix_timestamp;
  // Zero when no code ran.
  sync_types::Duration user_execution_time;
  SyscallTrace syscall_trace;
  std::optional<semver::Version> udf_server_version;
  // The user heap limit (ISOLATE_MAX_USER_HEAP_SIZE) in whole MiB.
  uint64_t memory_in_mb = 0;

  // Without a route, the request's failure route; without a trace, an empty one.
  static HttpActionOutcome make(std::optional<common::functions::HttpActionRoute> route,
                                HttpActionRequestHead request_head,
                                common::identity::InertIdentity identity,
                                runtime::UnixTimestamp unix_timestamp, HttpActionResult result,
                                std::optional<SyscallTrace> syscall_trace,
                                std::optional<semver::Version> udf_server_version,
                                sync_types::Duration user_execution_time);

  bool is_error() const { return std::holds_alternative<errors::JsError>(result); }
};

}  // namespace quorva::udf
