#include "isolate/async_op_request.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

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

void set(v8::Local<v8::Context> context, v8::Local<v8::Object> object, std::string_view key,
         v8::Local<v8::Value> value) {
  if (!object->Set(context, v8_string(context->GetIsolate(), key), value).FromMaybe(false))
    throw errors::Error(fmt::format("Failed to set {}", key));
}

v8::Local<v8::Value> text_or_null(v8::Isolate* isolate, const std::optional<std::string>& text) {
  return text ? v8::Local<v8::Value>(v8_string(isolate, *text))
              : v8::Local<v8::Value>(v8::Null(isolate));
}

}  // namespace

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
      fmt::format("Can't use {} in queries and mutations. Please consider using an action. See {} "
                  "for more details.",
                  description, kActionsDocsUrl)));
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
