// "fetch", "form/parseMultiPart", "storage/store" and "storage/get": each prepares its request
// (host readers for the script streams it consumes, new streams for what it will fill) and hands
// it to the environment. The first step that fails decides what the script sees: a refused
// stream creation comes before the environment's refusal of the request.
//
// The host readers are the request state's: the bytes sent to them and not yet taken count
// against the request's memory like queued ones, so a body written faster than its consumer
// reads it cannot grow past the limit.
#include <fmt/format.h>

#include "isolate/host_errors.h"
#include "isolate/ops/op_table.h"

namespace quorva::isolate::ops {

namespace {

// Argument `n` as text, or none for null and undefined.
std::optional<std::string> optional_string_arg(const OpCall& call, std::string_view op, int n) {
  if (call.arg(n)->IsNullOrUndefined()) return std::nullopt;
  return read_arg<std::string>(call, op, n);
}

// A host reader registered on `id`; refusals ("cannot read from the same stream twice",
// "listening on nonexistent stream") are the op's error.
HostStreamReceiver listen(const AsyncOpCall& call, const StreamId& id) {
  auto [listener, receiver] = StreamListener::host();
  new_stream_listener(call.context, call.state(), id, std::move(listener));
  return std::move(receiver);
}

void start(const AsyncOpCall& call, AsyncOpRequest request) {
  call.state().js_environment().start_async_op(
      std::move(request), v8::Global<v8::Promise::Resolver>(call.isolate, call.resolver));
}

// ---- the request record of "fetch"

constexpr std::string_view kFetch = "op_fetch";

// The record as the request it describes; what cannot be read or sent is the op's argument
// error.
HostHttpRequest fetch_request(const AsyncOpCall& call) {
  const OpCall sync = call.sync();
  HttpRequestV8 record;
  try {
    record = HttpRequestV8::from_v8(call.context, sync.arg(1));
  } catch (const errors::Error& e) {
    throw invalid_argument(kFetch, 1, e.display());
  }
  HostHttpRequest request = [&] {
    try {
      return into_stream(call.context, call.state(), std::move(record));
    } catch (const errors::Error& e) {
      throw argument_error("request", "fetch", e.display());
    }
  }();
  if (request.url.scheme() != "http" && request.url.scheme() != "https") {
    throw argument_error("url", "fetch",
                         fmt::format("Unsupported URL scheme {}", request.url.scheme()));
  }
  return request;
}

}  // namespace

void async_op_fetch(const AsyncOpCall& call) {
  HostHttpRequest request = fetch_request(call);
  StreamId response_body = create_stream(call.state());
  start(call, FetchRequest{std::move(request), response_body});
}

void async_op_form_parse_multi_part(const AsyncOpCall& call) {
  constexpr std::string_view kName = "op_form_parse_multi_part";
  std::string content_type = read_arg<std::string>(call.sync(), kName, 1);
  StreamId body = stream_id_arg(call.sync(), kName, 2);
  start(call, FormParseRequest{std::move(content_type), listen(call, body)});
}

void async_op_storage_store(const AsyncOpCall& call) {
  constexpr std::string_view kName = "op_storage_store";
  const OpCall sync = call.sync();
  std::optional<StreamId> body_id = optional_stream_id_arg(sync, kName, 1);
  std::optional<std::string> content_type = optional_string_arg(sync, kName, 2);
  if (content_type && content_type->empty()) content_type.reset();
  std::optional<std::string> content_length = optional_string_arg(sync, kName, 3);
  std::optional<std::string> digest = optional_string_arg(sync, kName, 4);
  std::optional<HostStreamReceiver> body;
  if (body_id) {
    body.emplace(listen(call, *body_id));
  } else {
    // No stream: an empty body, its channel closed at once.
    body.emplace(StreamListener::host().second);
  }
  start(call, StorageStoreRequest{std::move(content_type), std::move(content_length),
                                  std::move(digest), std::move(*body)});
}

void async_op_storage_get(const AsyncOpCall& call) {
  std::string storage_id = read_arg<std::string>(call.sync(), "op_storage_get", 1);
  StreamId body = create_stream(call.state());
  start(call, StorageGetRequest{std::move(storage_id), body});
}

}  // namespace quorva::isolate::ops
