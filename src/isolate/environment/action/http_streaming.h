#pragma once
// The streams of an HTTP action run: the request body streamed into the script, the abort stream
// that ends when the caller stops reading the response, the script's response record turned into
// response parts, and each part handled on its way to the caller under the 20 MiB body limit.
//
// Errors that happen once the response began do not stop the run: each becomes one ERROR line
// of the run's log with the code "error:httpAction". Everything here runs on the isolate's
// thread, except the byte sources, which the task executor reads.
#include <v8.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "common/errors/js_error.h"
#include "common/runtime/bounded_channel.h"
#include "events/log_lines.h"
#include "isolate/async_op_request.h"
#include "isolate/environment/action/action_environment.h"
#include "isolate/request_state.h"
#include "udf/http_action.h"

namespace quorva::isolate::action {

// The most body bytes an HTTP action's response may carry (20 MiB).
inline constexpr uint64_t kHttpResponseBodyLimit = uint64_t{20} << 20;
inline constexpr std::string_view kHttpActionErrorCode = "error:httpAction";

using HttpResponseItem = std::variant<udf::HttpActionResponsePart, errors::JsError>;

// The request body as the task executor reads it: its chunks, then its end or its failure.
std::unique_ptr<HostByteSource> http_request_body_source(
    runtime::BoundedReceiver<udf::HttpBodyItem> body);

// A source that yields nothing and ends once the receiving end of `streamer`'s response channel
// is gone (the caller stopped reading: the client went away). It holds no sending end, so it
// never keeps the response open.
std::unique_ptr<HostByteSource> http_abort_source(const udf::HttpActionResponseStreamer& streamer);

// Creates the abort stream of the request and queues `http_abort_source` into it on the task
// executor. Fails with "No HTTP response streamer for HTTP action".
StreamId signal_http_action_abort(RequestStateBase& state, ActionEnvironment& env);

// Records the route of the request in its set-once cell; a second route is refused (the first
// stays) with the warning "HTTP action route was already set for this request".
void set_http_action_route(RouteCell& cell, common::functions::HttpActionRoute route);

// The response the script answered (the JSON text of its response record): a stream yielding the
// head, then every chunk of the record's body stream (none without one), a failure of that stream
// as a system failure item. Malformed records and a body stream that cannot be read fail here.
std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> stream_http_result(
    v8::Local<v8::Context> context, RequestStateBase& state, std::string_view response_json);

// The ERROR line of an error after the response began: the error's printed form, the code
// "error:httpAction".
events::log_lines::LogLine http_action_error_line(const errors::JsError& error,
                                                  runtime::UnixTimestamp now);

// Hands the response items of one run to its streamer: heads and body chunks go to the caller,
// up to `kHttpResponseBodyLimit` body bytes (the chunk that would pass it is dropped with one
// "HttpResponseTooLarge" line, and every later chunk silently); script errors become log lines.
// A refused part (a second head, a body before the head) or a caller that stopped listening is
// a system failure (thrown).
class HttpResponseSink {
 public:
  using PushLine = std::function<void(events::log_lines::LogLine)>;
  using Clock = std::function<runtime::UnixTimestamp()>;

  // `streamer` is the environment's; it must outlive the sink.
  HttpResponseSink(std::optional<udf::HttpActionResponseStreamer>* streamer, PushLine push_line,
                   Clock clock);
  // Over the environment: its streamer, its system log lines, the wall clock of its runtime.
  explicit HttpResponseSink(ActionEnvironment& env);

  void handle(HttpResponseItem item);

  // The body bytes sent, plus those of the chunk refused at the limit and later ones: past
  // `kHttpResponseBodyLimit` once the body was cut.
  uint64_t response_size() const { return total_; }

 private:
  udf::HttpActionResponseStreamer& streamer();

  std::optional<udf::HttpActionResponseStreamer>* streamer_;
  PushLine push_line_;
  Clock clock_;
  uint64_t total_ = 0;
};

}  // namespace quorva::isolate::action
