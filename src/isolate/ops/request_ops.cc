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

v8::Local<v8::Value> field(const OpCall& call, v8::Local<v8::Object> record, const char* key) {
  v8::Local<v8::Value> value;
  if (!record->Get(call.context, v8_string(call.isolate, key)).ToLocal(&value))
    throw errors::Error(fmt::format("reading the request's {} threw", key));
  return value;
}

std::string text_field(const OpCall& call, v8::Local<v8::Object> record, const char* key) {
  v8::Local<v8::Value> value = field(call, record, key);
  if (!value->IsString())
    throw invalid_argument(kFetch, 1, fmt::format("invalid type for {}: expected a string", key));
  return from_v8<std::string>(call.context, value);
}

std::optional<StreamId> stream_field(const OpCall& call, v8::Local<v8::Object> record,
                                     const char* key) {
  v8::Local<v8::Value> value = field(call, record, key);
  if (value->IsNullOrUndefined()) return std::nullopt;
  try {
    return from_v8<Uuid>(call.context, value).bytes;
  } catch (const errors::Error& e) {
    throw invalid_argument(kFetch, 1, fmt::format("{}: {}", key, errors::user_facing_message(e)));
  }
}

std::vector<std::pair<std::string, std::string>> header_pairs_field(const OpCall& call,
                                                                    v8::Local<v8::Object> record) {
  v8::Local<v8::Value> value = field(call, record, "headerPairs");
  const auto invalid = [] {
    return invalid_argument(kFetch, 1,
                            "invalid type for headerPairs: expected [name, value] pairs");
  };
  if (!value->IsArray()) throw invalid();
  v8::Local<v8::Array> list = value.As<v8::Array>();
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(list->Length());
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> pair;
    if (!list->Get(call.context, i).ToLocal(&pair)) throw errors::Error("reading a header threw");
    if (!pair->IsArray() || pair.As<v8::Array>()->Length() != 2) throw invalid();
    v8::Local<v8::Value> name, text;
    if (!pair.As<v8::Array>()->Get(call.context, 0).ToLocal(&name) ||
        !pair.As<v8::Array>()->Get(call.context, 1).ToLocal(&text)) {
      throw errors::Error("reading a header threw");
    }
    if (!name->IsString() || !text->IsString()) throw invalid();
    out.emplace_back(from_v8<std::string>(call.context, name),
                     from_v8<std::string>(call.context, text));
  }
  return out;
}

HttpRequestV8 read_request_record(const OpCall& call) {
  if (!call.arg(1)->IsObject())
    throw invalid_argument(kFetch, 1, "invalid type: expected a request record");
  v8::Local<v8::Object> record = call.arg(1).As<v8::Object>();
  HttpRequestV8 out;
  out.url = text_field(call, record, "url");
  out.method = text_field(call, record, "method");
  out.header_pairs = header_pairs_field(call, record);
  out.stream_id = stream_field(call, record, "streamId");
  out.signal = stream_field(call, record, "signal");
  return out;
}

}  // namespace

void async_op_fetch(const AsyncOpCall& call) {
  HttpRequestV8 record = read_request_record(call.sync());
  HostHttpRequest request = into_stream(call.context, call.state(), std::move(record));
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
