#include "isolate/environment/action/http_streaming.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <utility>

#include "base/error/error.h"
#include "base/log/log.h"
#include "isolate/http_values.h"
#include "isolate/termination.h"
#include "udf/warnings.h"

namespace quorva::isolate::action {

namespace {

constexpr std::string_view kNoStreamer = "No HTTP response streamer for HTTP action";

class RequestBodySource final : public HostByteSource {
 public:
  explicit RequestBodySource(runtime::BoundedReceiver<udf::HttpBodyItem> body)
      : body_(std::move(body)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    std::optional<udf::HttpBodyItem> item = co_await body_.recv();
    if (!item) co_return std::nullopt;
    if (auto* error = std::get_if<errors::Error>(&*item)) co_return StreamItem(std::move(*error));
    const packed_value::ByteBuffer& bytes = std::get<packed_value::ByteBuffer>(*item);
    co_return StreamItem(
        make_chunk(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }

 private:
  runtime::BoundedReceiver<udf::HttpBodyItem> body_;
};

class AbortSource final : public HostByteSource {
 public:
  explicit AbortSource(std::shared_ptr<runtime::AsyncEvent> receiver_gone)
      : receiver_gone_(std::move(receiver_gone)) {}
  runtime::Future<std::optional<StreamItem>> next() override {
    if (receiver_gone_) {
      co_await receiver_gone_->wait();
      receiver_gone_.reset();
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<runtime::AsyncEvent> receiver_gone_;
};

class ResultStream final : public CollectStream<udf::HttpActionResponsePart> {
 public:
  ResultStream(udf::HttpActionResponseHead head, std::optional<HostStreamReceiver> body)
      : head_(std::move(head)), body_(std::move(body)) {}

  runtime::Future<std::optional<CollectItem<udf::HttpActionResponsePart>>> next() override {
    using Item = CollectItem<udf::HttpActionResponsePart>;
    if (head_) {
      udf::HttpActionResponsePart part(std::move(*head_));
      head_.reset();
      co_return Item(std::move(part));
    }
    if (!body_) co_return std::nullopt;
    std::optional<StreamItem> item = co_await body_->recv();
    if (!item) {
      body_.reset();
      co_return std::nullopt;
    }
    if (auto* error = std::get_if<errors::Error>(&*item)) co_return Item(std::move(*error));
    const Chunk& chunk = std::get<Chunk>(*item);
    co_return Item(udf::HttpActionResponsePart(packed_value::ByteBuffer(std::string(*chunk))));
  }

 private:
  std::optional<udf::HttpActionResponseHead> head_;
  std::optional<HostStreamReceiver> body_;
};

}  // namespace

std::unique_ptr<HostByteSource> http_request_body_source(
    runtime::BoundedReceiver<udf::HttpBodyItem> body) {
  return std::make_unique<RequestBodySource>(std::move(body));
}

std::unique_ptr<HostByteSource> http_abort_source(const udf::HttpActionResponseStreamer& streamer) {
  return std::make_unique<AbortSource>(streamer.receiver_gone_event());
}

StreamId signal_http_action_abort(RequestStateBase& state, ActionEnvironment& env) {
  if (!env.http_response_streamer()) throw errors::Error(std::string(kNoStreamer));
  std::unique_ptr<HostByteSource> source = http_abort_source(*env.http_response_streamer());
  const StreamId id = create_stream(state);
  env.send_stream(id, std::move(source));
  return id;
}

void set_http_action_route(RouteCell& cell, common::functions::HttpActionRoute route) {
  if (!cell.set(std::move(route))) {
    log::warn("isolate::http_action", "HTTP action route was already set for this request");
  }
}

std::unique_ptr<CollectStream<udf::HttpActionResponsePart>> stream_http_result(
    v8::Local<v8::Context> context, RequestStateBase& state, std::string_view response_json) {
  HttpResponseParts parts = HttpResponseV8::from_json_text(response_json).into_response();
  std::optional<HostStreamReceiver> body;
  if (parts.stream_id) {
    auto [listener, receiver] = StreamListener::host();
    new_stream_listener(context, state, *parts.stream_id, std::move(listener));
    body.emplace(std::move(receiver));
  }
  return std::make_unique<ResultStream>(
      udf::HttpActionResponseHead{parts.status, std::move(parts.headers)}, std::move(body));
}

events::log_lines::LogLine http_action_error_line(const errors::JsError& error,
                                                  runtime::UnixTimestamp now) {
  udf::SystemWarning warning{
      events::log_lines::LogLevel::Error, {error.display()}, std::string(kHttpActionErrorCode)};
  return std::move(warning).into_log_line(now);
}

HttpResponseSink::HttpResponseSink(std::optional<udf::HttpActionResponseStreamer>* streamer,
                                   PushLine push_line, Clock clock)
    : streamer_(streamer), push_line_(std::move(push_line)), clock_(std::move(clock)) {}

HttpResponseSink::HttpResponseSink(ActionEnvironment& env)
    : HttpResponseSink(
          &env.http_response_streamer(),
          [&env](events::log_lines::LogLine line) { env.push_system_log_line(std::move(line)); },
          [rt = env.rt()] {
            std::optional<runtime::UnixTimestamp> now =
                runtime::UnixTimestamp::from_system_time(rt->system_time());
            if (!now) throw errors::Error("Failed to compute unix timestamp");
            return *now;
          }) {}

udf::HttpActionResponseStreamer& HttpResponseSink::streamer() {
  if (!*streamer_) throw errors::Error(std::string(kNoStreamer));
  return **streamer_;
}

void HttpResponseSink::handle(HttpResponseItem item) {
  udf::HttpActionResponseStreamer& out = streamer();
  if (auto* error = std::get_if<errors::JsError>(&item)) {
    push_line_(http_action_error_line(*error, clock_()));
    return;
  }
  udf::HttpActionResponsePart& part = std::get<udf::HttpActionResponsePart>(item);
  if (const packed_value::ByteBuffer* chunk = part.body_chunk()) {
    const uint64_t n = chunk->size();
    if (total_ > kHttpResponseBodyLimit) return;
    if (n > kHttpResponseBodyLimit - total_) {
      const errors::JsError too_large(
          fmt::format("HttpResponseTooLarge: HTTP actions support responses up to {}",
                      human_readable_size(kHttpResponseBodyLimit)));
      push_line_(http_action_error_line(too_large, clock_()));
      total_ += n;
      return;
    }
    if (out.send_part(std::move(part))) {
      throw errors::Error("the HTTP response's receiver is gone");
    }
    total_ += n;
    return;
  }
  if (out.send_part(std::move(part))) throw errors::Error("the HTTP response's receiver is gone");
}

}  // namespace quorva::isolate::action
