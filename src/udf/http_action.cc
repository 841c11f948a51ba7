#include "udf/http_action.h"

#include <limits>

#include "common/knobs/knobs.h"

namespace quorva::udf {

namespace functions = common::functions;

std::string HttpActionRequestHead::method_name() const {
  if (method == boost::beast::http::verb::unknown && !method_text.empty()) return method_text;
  return std::string(boost::beast::http::to_string(method));
}

functions::HttpActionRoute HttpActionRequestHead::route_for_failure() const {
  functions::RoutableMethod routable = functions::RoutableMethod::Get;
  try {
    routable = functions::routable_method_from_verb(method);
  } catch (const errors::Error&) {
    // Methods that cannot be routed are logged under GET.
  }
  return functions::HttpActionRoute(routable, std::string(url.path()), /*matched=*/false);
}

namespace {

std::vector<HttpActionResponsePart> complete_response(uint16_t status, std::string content_type,
                                                      std::string body) {
  std::vector<HttpActionResponsePart> parts;
  parts.emplace_back(HttpActionResponseHead{status, {{"content-type", std::move(content_type)}}});
  parts.emplace_back(packed_value::ByteBuffer(std::move(body)));
  return parts;
}

}  // namespace

std::vector<HttpActionResponsePart> HttpActionResponsePart::from_json(uint16_t status,
                                                                      json::Value value) {
  return complete_response(status, "application/json", json::to_string(value));
}

std::vector<HttpActionResponsePart> HttpActionResponsePart::from_text(uint16_t status,
                                                                      std::string text) {
  return complete_response(status, "text/plain; charset=utf-8", std::move(text));
}

std::pair<HttpResponseSender, HttpResponseReceiver> http_response_channel() {
  return runtime::unbounded_channel<HttpActionResponsePart>();
}

HttpActionResponseStreamer::HttpActionResponseStreamer(HttpResponseSender sender)
    : head_state_(std::make_shared<HeadState>()), sender_(std::move(sender)) {}

std::optional<HttpActionResponsePart> HttpActionResponseStreamer::send_part(
    HttpActionResponsePart part) {
  if (!head_state_) throw errors::Error("HTTP response streamer used after it was moved from");
  // Held across the send, so that the order the copies agree on is the order in the channel.
  std::lock_guard lock(head_state_->mu);
  if (const HttpActionResponseHead* head = part.head()) {
    if (head_state_->head) {
      throw errors::Error("Sending HTTP response head after other response parts");
    }
    head_state_->head = *head;
  } else {
    if (!head_state_->head) throw errors::Error("Sending response body before response head");
    const packed_value::ByteBuffer& chunk = *part.body_chunk();
    if (total_body_size_ > std::numeric_limits<uint64_t>::max() - chunk.size()) {
      throw errors::Error("HTTP response body size overflowed");
    }
    total_body_size_ += chunk.size();
    body_sha256_.write(chunk.as_span());
  }
  if (sender_.try_send(part) != runtime::TrySendStatus::Sent) return part;
  return std::nullopt;
}

value::Sha256Digest HttpActionResponseStreamer::complete() && {
  sender_.close();
  return body_sha256_.finalize();
}

std::optional<HttpActionResponseHead> HttpActionResponseStreamer::head() const {
  if (!head_state_) return std::nullopt;
  std::lock_guard lock(head_state_->mu);
  return head_state_->head;
}

HttpActionOutcome HttpActionOutcome::make(
    std::optional<functions::HttpActionRoute> route, HttpActionRequestHead request_head,
    common::identity::InertIdentity identity, runtime::UnixTimestamp unix_timestamp,
    HttpActionResult result, std::optional<SyscallTrace> syscall_trace,
    std::optional<semver::Version> udf_server_version, sync_types::Duration user_execution_time) {
  functions::HttpActionRoute r = route ? std::move(*route) : request_head.route_for_failure();
  return HttpActionOutcome{std::move(request_head),
                           std::move(identity),
                           std::move(r),
                           std::move(result),
                           unix_timestamp,
                           user_execution_time,
                           syscall_trace ? std::move(*syscall_trace) : SyscallTrace(),
                           std::move(udf_server_version),
                           common::knobs::ISOLATE_MAX_USER_HEAP_SIZE.get() / (1u << 20)};
}

}  // namespace quorva::udf
