#include "local_backend/http_actions.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "common/http/body_limit.h"
#include "common/http/client_version.h"
#include "common/http/extract/extract.h"
#include "common/http/http_response_error.h"
#include "common/http/resolved_hostname.h"
#include "common/runtime/bounded_channel.h"
#include "common/runtime/task_names.h"
#include "common/tracing/span.h"
#include "local_backend/authentication.h"

namespace quorva::local_backend {

namespace http = common::http;
namespace asio = boost::asio;
using common::identity::Identity;
using udf::HttpActionResponsePart;
using udf::HttpBodyItem;

namespace {

constexpr std::string_view kNoHeadFirst = "Did not receive HTTP response head first";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string_view> header_value(const http::Fields& headers, std::string_view name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// The target below the "/http" mount: its path without the mount prefix, and its query.
std::string target_below_mount(const http::Request& request) {
  std::string_view path = request.path();
  if (path == "/http") {
    path = "/";
  } else if (path.starts_with("/http/")) {
    path.remove_prefix(5);
  }
  std::string out(path);
  if (auto query = request.query()) {
    out.push_back('?');
    out.append(*query);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The request body, read into the action's channel while the handler waits for the action.

class BodyPump {
 public:
  BodyPump(http::BodyStreamPtr body, runtime::BoundedSender<HttpBodyItem> sender, uint64_t limit)
      : body_(std::move(body)), sender_(std::move(sender)), limit_(limit) {}

  // Whether the action's body stream is complete (or the action no longer reads it).
  bool finished() const { return finished_; }
  // Whether more of the body arrived than the limit allows (the action's stream then ended with
  // an error).
  bool over_limit() const { return over_limit_; }

  // Reads and hands on chunks until `stop` is set or there is nothing more to do. A read that
  // has begun always completes first: the connection is never left with half a read.
  runtime::Future<void> run(std::shared_ptr<runtime::AsyncEvent> stop) {
    while (!finished_ && !stop->is_set()) {
      if (pending_) {
        const runtime::TrySendStatus status = sender_.try_send(*pending_);
        if (status == runtime::TrySendStatus::Sent) {
          pending_.reset();
        } else if (status == runtime::TrySendStatus::Closed) {
          finish();
        } else {
          std::vector<std::shared_ptr<runtime::AsyncEvent>> wake{sender_.room_event(), stop};
          co_await runtime::AsyncEvent::wait_any(std::move(wake));
        }
        continue;
      }
      if (ended_) {
        finish();
        continue;
      }
      std::optional<std::string> piece;
      std::optional<errors::Error> failure;
      try {
        piece = co_await body_->next();
      } catch (const errors::Error& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = errors::Error(e.what());
      }
      if (failure) {
        pending_.emplace(std::move(*failure));
        ended_ = true;
      } else if (!piece) {
        ended_ = true;
      } else if (limit_ != http::kNoBodyLimit && piece->size() > limit_ - total_) {
        pending_.emplace(errors::Error(
            fmt::format("The request body is larger than the limit of {} bytes", limit_)));
        ended_ = true;
        over_limit_ = true;
      } else {
        total_ += piece->size();
        pending_.emplace(packed_value::ByteBuffer(std::move(*piece)));
      }
    }
  }

 private:
  void finish() {
    finished_ = true;
    pending_.reset();
    sender_.close();
    body_.reset();
  }

  http::BodyStreamPtr body_;
  runtime::BoundedSender<HttpBodyItem> sender_;
  uint64_t limit_;
  uint64_t total_ = 0;
  std::optional<HttpBodyItem> pending_;
  bool ended_ = false;
  bool finished_ = false;
  bool over_limit_ = false;
};

// ---------------------------------------------------------------------------------------------
// The run of the action and the parts it produces.

struct RunState {
  std::shared_ptr<runtime::AsyncEvent> done = runtime::AsyncEvent::make();
  std::optional<errors::Error> error;
};

runtime::Future<void> run_http_action(std::shared_ptr<application::api::ApplicationApi> api,
                                      http::ResolvedHostname host,
                                      common::execution_context::RequestContext context,
                                      udf::HttpActionRequest request, Identity identity,
                                      udf::HttpActionResponseStreamer streamer,
                                      std::shared_ptr<RunState> state) {
  try {
    common::functions::FunctionCaller caller(common::functions::FunctionCaller::HttpEndpoint{});
    co_await api->execute_http_action(host, std::move(context), std::move(request),
                                      std::move(identity), std::move(caller), std::move(streamer));
  } catch (const errors::Error& e) {
    state->error = e;
  }
  state->done->set();
}

using StreamItem = std::variant<HttpActionResponsePart, errors::Error>;

// The items of the response as the run produces them: parts, then the end; or the run's error
// (parts still queued are dropped), then the end. Dropping the stream stops the run.
class HttpResponseStream {
 public:
  HttpResponseStream(runtime::RuntimePtr rt, std::shared_ptr<RunState> run,
                     std::unique_ptr<runtime::SpawnHandle> handle, udf::HttpResponseReceiver parts,
                     std::optional<BodyPump> pump)
      : rng_(rt->rng()),
        run_(std::move(run)),
        handle_(std::move(handle)),
        parts_(std::move(parts)),
        pump_(std::move(pump)) {}
  HttpResponseStream(const HttpResponseStream&) = delete;
  HttpResponseStream& operator=(const HttpResponseStream&) = delete;

  // Whether the request body passed its limit while the run read it.
  bool request_body_over_limit() const { return pump_ && pump_->over_limit(); }

  runtime::Future<std::optional<StreamItem>> next() {
    while (!ended_) {
      // The run and the channel are looked at in a random order, so that neither starves.
      const bool part_first = (rng_->next_u32() & 1) != 0;
      for (int i = 0; i < 2; ++i) {
        if ((i == 0) == part_first) {
          if (std::optional<HttpActionResponsePart> part = parts_.try_recv()) {
            co_return StreamItem(std::move(*part));
          }
        } else if (run_->done->is_set()) {
          if (run_->error) {
            parts_.close();
            ended_ = true;
            co_return StreamItem(*run_->error);
          }
          if (std::optional<HttpActionResponsePart> part = parts_.try_recv()) {
            co_return StreamItem(std::move(*part));
          }
          if (parts_.is_finished()) ended_ = true;
        }
      }
      if (ended_) break;
      std::vector<std::shared_ptr<runtime::AsyncEvent>> wake;
      if (!run_->done->is_set()) wake.push_back(run_->done);
      if (!parts_.is_finished()) wake.push_back(parts_.ready_event());
      co_await wait_pumping(std::move(wake));
    }
    co_return std::nullopt;
  }

 private:
  static runtime::Future<void> wait_then_stop(
      std::vector<std::shared_ptr<runtime::AsyncEvent>> wake,
      std::shared_ptr<runtime::AsyncEvent> stop) {
    try {
      co_await runtime::AsyncEvent::wait_any(std::move(wake));
    } catch (...) {
      stop->set();
      throw;
    }
    stop->set();
  }

  // Waits for one of `wake`, reading the request body meanwhile.
  runtime::Future<void> wait_pumping(std::vector<std::shared_ptr<runtime::AsyncEvent>> wake) {
    if (!pump_ || pump_->finished()) {
      co_await runtime::AsyncEvent::wait_any(std::move(wake));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<runtime::AsyncEvent> stop = runtime::AsyncEvent::make();
    runtime::Future<void> waiting = wait_then_stop(std::move(wake), stop);
    runtime::Future<void> pumping = pump_->run(stop);
    auto [order, wait_error, pump_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(waiting), asio::deferred),
            asio::co_spawn(ex, std::move(pumping), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    (void)order;
    if (wait_error) std::rethrow_exception(wait_error);
    if (pump_error) std::rethrow_exception(pump_error);
  }

  std::unique_ptr<runtime::Rng> rng_;
  std::shared_ptr<RunState> run_;
  std::unique_ptr<runtime::SpawnHandle> handle_;
  udf::HttpResponseReceiver parts_;
  std::optional<BodyPump> pump_;
  bool ended_ = false;
};

// The response body: the chunks after the head. Once the declared length is reached, the last
// chunk waits until the run has produced its next item or ended.
class ContentLengthBody final : public http::BodyStream {
 public:
  ContentLengthBody(std::shared_ptr<HttpResponseStream> stream, std::optional<uint64_t> length)
      : stream_(std::move(stream)), length_(length) {}

  runtime::Future<void> peek() {
    if (peeked_) co_return;
    std::optional<StreamItem> item = co_await stream_->next();
    peeked_.emplace(std::move(item));
  }

  runtime::Future<std::optional<std::string>> next() override {
    for (;;) {
      if (failed_) co_return std::nullopt;
      co_await peek();
      std::optional<StreamItem> item = std::move(*peeked_);
      peeked_.reset();
      if (!item) co_return std::nullopt;
      if (auto* error = std::get_if<errors::Error>(&*item)) {
        failed_ = true;
        throw errors::Error(std::move(*error));
      }
      const HttpActionResponsePart& part = std::get<HttpActionResponsePart>(*item);
      const packed_value::ByteBuffer* chunk = part.body_chunk();
      if (chunk == nullptr) {
        failed_ = true;
        throw errors::Error("Unexpected element in HTTP response stream");
      }
      if (chunk->size() == 0) continue;
      sent_ += chunk->size();
      std::string bytes(reinterpret_cast<const char*>(chunk->data()), chunk->size());
      if (length_ && sent_ >= *length_) co_await peek();
      co_return bytes;
    }
  }

 private:
  std::shared_ptr<HttpResponseStream> stream_;
  std::optional<uint64_t> length_;
  std::optional<std::optional<StreamItem>> peeked_;
  uint64_t sent_ = 0;
  bool failed_ = false;
};

// Starts the run; its response parts, or its failure, come through the returned stream.
std::shared_ptr<HttpResponseStream> stream_http_response(
    const RouterState& state, const http::ResolvedHostname& host,
    common::execution_context::RequestContext context, udf::HttpActionRequest request,
    Identity identity, std::optional<BodyPump> pump) {
  auto [part_sender, parts] = udf::http_response_channel();
  auto run = std::make_shared<RunState>();
  udf::HttpActionResponseStreamer streamer(std::move(part_sender));
  std::unique_ptr<runtime::SpawnHandle> handle =
      state.runtime->spawn(runtime::task_names::kHttpActionResponseStreamer,
                           run_http_action(state.api, host, std::move(context), std::move(request),
                                           std::move(identity), std::move(streamer), run));
  return std::make_shared<HttpResponseStream>(state.runtime, run, std::move(handle),
                                              std::move(parts), std::move(pump));
}

std::shared_ptr<ContentLengthBody> stream_with_content_length(
    std::shared_ptr<HttpResponseStream> stream, std::optional<uint64_t> length) {
  return std::make_shared<ContentLengthBody>(std::move(stream), length);
}

// The caller's identity; a credential that cannot be read or checked gives the unknown identity,
// carrying the failure's metadata.
runtime::Future<Identity> try_extract_identity(const RouterState& state,
                                               const http::Request& request,
                                               const http::ResolvedHostname& host,
                                               common::execution_context::RequestContext context) {
  std::optional<errors::ErrorMetadata> failure;
  try {
    sync_types::AuthenticationToken token = ExtractAuthenticationToken::extract(request).token;
    Identity identity =
        co_await state.api->authenticate(host, std::move(context), std::move(token));
    co_return identity;
  } catch (const errors::Error& e) {
    if (const auto* metadata = e.find<errors::ErrorMetadata>()) failure = *metadata;
  }
  co_return Identity::unknown(std::move(failure));
}

bool has_body(http::Verb method) {
  return method != http::Verb::get && method != http::Verb::head && method != http::Verb::options;
}

}  // namespace

std::optional<std::string> parse_forwarded(const http::Fields& headers) {
  std::optional<std::string_view> value = header_value(headers, "forwarded");
  if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
  std::string_view first = value->substr(0, value->find(','));
  while (!first.empty()) {
    const size_t semi = first.find(';');
    std::string_view pair = first.substr(0, semi);
    first = semi == std::string_view::npos ? std::string_view() : first.substr(semi + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (!boost::beast::iequals(trim(pair.substr(0, eq)), "proto")) continue;
    std::string_view v = trim(pair.substr(eq + 1));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<uint64_t> declared_content_length(const udf::HttpActionResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (!boost::beast::iequals(name, "content-length")) continue;
    std::string_view text = value;
    if (!http::is_visible_ascii(text)) return std::nullopt;
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

ExtractHttpRequestMetadata ExtractHttpRequestMetadata::extract(http::Request& request) {
  std::string scheme = "http";
  if (auto proto = header_value(request.headers, "x-forwarded-proto");
      proto && http::is_visible_ascii(*proto)) {
    scheme = std::string(*proto);
  } else if (std::optional<std::string> forwarded = parse_forwarded(request.headers)) {
    scheme = std::move(*forwarded);
  }
  std::optional<std::string> host = http::request_host(request);
  if (!host) throw errors::Error("Host header not present");
  const std::string text = fmt::format("{}://{}{}", scheme, *host, target_below_mount(request));
  std::optional<url::Url> url = url::Url::parse(text);
  if (!url) throw errors::Error("Invalid URL");
  udf::HttpHeaders headers;
  for (const auto& field : request.headers) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  ExtractHttpRequestMetadata out{
      udf::HttpActionRequest{udf::HttpActionRequestHead{std::move(headers), std::move(*url),
                                                        request.method, request.method_name},
                             std::nullopt},
      nullptr, std::nullopt};
  if (has_body(request.method)) {
    auto [sender, receiver] = runtime::bounded_channel<HttpBodyItem>(kBodyReadAhead);
    out.value.body.emplace(std::move(receiver));
    out.body_source = request.take_body();
    // Without a body the sender goes here, and the action's stream is empty.
    if (out.body_source) out.body_sender.emplace(std::move(sender));
  }
  return out;
}

runtime::Future<http::Response> http_any_method(RouterState state, http::Request& request) {
  common::tracing::Span span = common::tracing::Span::enter_with_local_parent(
      "local_backend::http_actions::http_any_method::{{closure}}");
  span.add_property("udf_type", "http_action");

  const http::ResolvedHostname host = http::ExtractResolvedHostname::extract(request);
  common::execution_context::RequestId request_id =
      http::ExtractRequestId::extract(request, *state.runtime).value;
  common::execution_context::RequestMetadata metadata =
      http::ExtractRequestMetadata::extract(request).value;
  common::execution_context::RequestContext context{request_id, metadata};
  Identity identity = co_await try_extract_identity(state, request, host, context);

  const uint64_t limit = request.effective_body_limit();
  if (has_body(request.method) && http::declared_over_limit(request)) {
    co_return http::payload_too_large(http::declared_length(request), limit);
  }
  ExtractHttpRequestMetadata extracted = ExtractHttpRequestMetadata::extract(request);
  std::optional<BodyPump> pump;
  if (extracted.body_source) {
    pump.emplace(std::move(extracted.body_source), std::move(*extracted.body_sender), limit);
  }
  std::shared_ptr<HttpResponseStream> stream =
      stream_http_response(state, host, std::move(context), std::move(extracted.value),
                           std::move(identity), std::move(pump));

  std::optional<StreamItem> first = co_await stream->next();
  // A body cut at the limit is the client's fault, whatever the action made of it.
  if (stream->request_body_over_limit()) co_return http::payload_too_large(std::nullopt, limit);
  if (!first) throw errors::Error(std::string(kNoHeadFirst));
  if (auto* error = std::get_if<errors::Error>(&*first)) throw errors::Error(std::move(*error));
  const udf::HttpActionResponseHead* head = std::get<HttpActionResponsePart>(*first).head();
  if (head == nullptr) throw errors::Error(std::string(kNoHeadFirst));

  http::Response response(static_cast<http::Status>(head->status));
  for (const auto& [name, value] : head->headers) response.headers.insert(name, value);
  const std::optional<uint64_t> length = declared_content_length(*head);
  std::shared_ptr<ContentLengthBody> body = stream_with_content_length(std::move(stream), length);
  if (length == 0) co_await body->peek();
  response.stream = std::move(body);
  co_return response;
}

http::Router http_action_handler(RouterState state) {
  http::Handler handler = [state](http::Request& request) {
    return http_any_method(state, request);
  };
  const std::vector<http::Verb> verbs{http::Verb::get,   http::Verb::post, http::Verb::delete_,
                                      http::Verb::patch, http::Verb::put,  http::Verb::options};
  http::Router router;
  router.methods(verbs, "/", handler);
  router.methods(verbs, "/*rest", handler);
  return router;
}

}  // namespace quorva::local_backend
