#include "isolate/async_op_request.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>

#include "base/mime/mime.h"
#include "errors/error_metadata.h"
#include "isolate/host_errors.h"
#include "isolate/request_state.h"

namespace quorva::isolate {

namespace {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

[[noreturn]] void fail_field(std::string_view field, std::string_view cause) {
  throw argument_error(field, "fetch", cause);
}

// A field value may hold any byte but the three that would end or split the header line.
bool valid_header_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A host reader of `id`, registered now; a stream that cannot be read names the field.
HostStreamReceiver listen(v8::Local<v8::Context> context, RequestStateBase& state,
                          std::string_view field, const StreamId& id) {
  auto [listener, receiver] = StreamListener::host();
  try {
    new_stream_listener(context, state, id, std::move(listener));
  } catch (const errors::Error& e) {
    fail_field(field, e.display());
  }
  return std::move(receiver);
}

void set(v8::Local<v8::Context> context, v8::Local<v8::Object> object, std::string_view key,
         v8::Local<v8::Value> value) {
  if (!object->Set(context, v8_string(context->GetIsolate(), key), value).FromMaybe(false))
    throw errors::Error(fmt::format("Failed to set {}", key));
}

v8::Local<v8::Value> text_or_null(v8::Isolate* isolate, const std::optional<std::string>& text) {
  return text ? v8::Local<v8::Value>(v8_string(isolate, *text))
              : v8::Local<v8::Value>(v8::Null(isolate));
}

v8::Local<v8::Value> pairs_to_v8(v8::Local<v8::Context> context,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Array> out = v8::Array::New(isolate, static_cast<int>(pairs.size()));
  for (uint32_t i = 0; i < pairs.size(); ++i) {
    v8::Local<v8::Value> pair[] = {v8_string(isolate, pairs[i].first),
                                   v8_string(isolate, pairs[i].second)};
    if (!out->Set(context, i, v8::Array::New(isolate, pair, 2)).FromMaybe(false))
      throw errors::Error("Failed to set a header pair");
  }
  return out;
}

}  // namespace

HostHttpRequest into_stream(v8::Local<v8::Context> context, RequestStateBase& state,
                            HttpRequestV8 record) {
  std::optional<url::Url> url = url::Url::parse(record.url);
  if (!url) fail_field("url", fmt::format("Invalid URL \"{}\"", record.url));
  if (url->scheme() != "http" && url->scheme() != "https") {
    fail_field("url", fmt::format("Unsupported URL scheme {}", url->scheme()));
  }
  if (record.method.empty() || !std::all_of(record.method.begin(), record.method.end(), [](char c) {
        return mime::is_token_char(static_cast<unsigned char>(c));
      })) {
    fail_field("method", fmt::format("Invalid method \"{}\"", record.method));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(record.header_pairs.size());
  for (auto& [name, value] : record.header_pairs) {
    std::optional<std::string> normalized = mime::normalize_header_name(name);
    if (!normalized) fail_field("headerPairs", fmt::format("Invalid header name \"{}\"", name));
    if (!valid_header_value(value))
      fail_field("headerPairs", fmt::format("Invalid value of header \"{}\"", *normalized));
    headers.emplace_back(std::move(*normalized), std::move(value));
  }

  HostHttpRequest out{std::move(record.method), std::move(*url), std::move(headers), std::nullopt,
                      std::nullopt};
  if (record.stream_id) out.body = listen(context, state, "streamId", *record.stream_id);
  if (record.signal) out.signal = listen(context, state, "signal", *record.signal);
  return out;
}

std::string_view AsyncOpRequest::name_for_error() const {
  return std::visit(Overloaded{
                        [](const FetchRequest&) { return std::string_view("Fetch"); },
                        [](const FormParseRequest&) { return std::string_view("FormParse"); },
                        [](const SleepRequest&) { return std::string_view("Sleep"); },
                        [](const StorageStoreRequest&) { return std::string_view("Storage"); },
                        [](const StorageGetRequest&) { return std::string_view("Storage"); },
                        [](const SendStreamRequest&) { return std::string_view("Stream"); },
                    },
                    v);
}

std::string AsyncOpRequest::description_for_error() const {
  return std::visit(Overloaded{
                        [](const FetchRequest&) { return std::string("fetch()"); },
                        [](const FormParseRequest&) { return std::string("formData()"); },
                        [](const SleepRequest& s) { return s.name; },
                        [](const StorageStoreRequest&) { return std::string("storage.store()"); },
                        [](const StorageGetRequest&) { return std::string("storage.get()"); },
                        [](const SendStreamRequest&) { return std::string("stream"); },
                    },
                    v);
}

errors::Error not_allowed_in_udf(std::string_view name, std::string_view description) {
  return errors::Error(errors::ErrorMetadata::bad_request(
      fmt::format("No{}InQueriesOrMutations", name),
      fmt::format("Can't use {} in queries and mutations. Please consider using an action.",
                  description)));
}

v8::Local<v8::Value> response_to_v8(v8::Local<v8::Context> context, const HttpResponseV8& r) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  set(context, out, "status", v8::Integer::NewFromUnsigned(isolate, r.status));
  set(context, out, "statusText", v8_string(isolate, r.status_text));
  set(context, out, "headerPairs", pairs_to_v8(context, r.header_pairs));
  set(context, out, "streamId", v8_string(isolate, stream_id_text(r.stream_id)));
  set(context, out, "url", v8_string(isolate, r.url));
  return out;
}

v8::Local<v8::Value> form_parts_to_v8(v8::Local<v8::Context> context,
                                      const std::vector<FormPart>& parts) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Array> out = v8::Array::New(isolate, static_cast<int>(parts.size()));
  for (uint32_t i = 0; i < parts.size(); ++i) {
    const FormPart& part = parts[i];
    v8::Local<v8::Object> item = v8::Object::New(isolate);
    set(context, item, "name", v8_string(isolate, part.name));
    v8::Local<v8::Value> file = v8::Null(isolate);
    if (part.file) {
      v8::Local<v8::Object> f = v8::Object::New(isolate);
      set(context, f, "contentType", text_or_null(isolate, part.file->content_type));
      set(context, f, "data", bytes_to_script(isolate, part.file->data));
      set(context, f, "fileName", text_or_null(isolate, part.file->file_name));
      file = f;
    }
    set(context, item, "file", file);
    set(context, item, "text", text_or_null(isolate, part.text));
    if (!out->Set(context, i, item).FromMaybe(false)) throw errors::Error("Failed to set a part");
  }
  return out;
}

v8::Local<v8::Value> file_response_to_v8(v8::Local<v8::Context> context,
                                         const std::optional<FileResponse>& r) {
  v8::Isolate* isolate = context->GetIsolate();
  if (!r) return v8::Null(isolate);
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  set(context, out, "bodyStreamId", v8_string(isolate, stream_id_text(r->body_stream_id)));
  // A length past 2^53 - 1 is no exact number: a BigInt then.
  constexpr uint64_t kMaxSafe = (uint64_t{1} << 53) - 1;
  set(context, out, "contentLength",
      r->content_length <= kMaxSafe
          ? v8::Local<v8::Value>(v8::Number::New(isolate, static_cast<double>(r->content_length)))
          : v8::Local<v8::Value>(v8::BigInt::NewFromUnsigned(isolate, r->content_length)));
  set(context, out, "contentType", text_or_null(isolate, r->content_type));
  return out;
}

}  // namespace quorva::isolate
