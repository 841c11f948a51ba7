#pragma once
// The requests that asynchronous ops hand to their environment ("fetch", "form/parseMultiPart",
// "sleep", "storage/store", "storage/get", and the action environment's own stream feeds), and
// the records the action environment settles their promises with.
//
// An op only prepares its request: it reads its arguments, registers the host readers of the
// script streams the request consumes and creates the streams it will fill, then hands the
// request to `JsEnvironment::start_async_op`. Only actions carry requests out; every other
// environment refuses them with an error built from the request's name word and description.
#include <v8.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "base/url/url.h"
#include "common/runtime/runtime.h"
#include "isolate/http_values.h"
#include "isolate/streams.h"

namespace quorva::isolate {

class RequestStateBase;

// ---- the requests

// A timer of the script's `setTimeout` / `setInterval`: settles when `until` has passed.
struct SleepRequest {
  std::string name;
  runtime::UnixTimestamp until;
};

struct FetchRequest {
  HostHttpRequest request;
  // Created by the op: the action environment fills it with the response body.
  StreamId response_body;
};

struct FormParseRequest {
  std::string content_type;
  HostStreamReceiver body;
};

struct StorageStoreRequest {
  std::optional<std::string> content_type;
  // Decimal text, as the script passes the blob's size.
  std::optional<std::string> content_length;
  // "sha-256=" and the caller's digest.
  std::optional<std::string> digest;
  HostStreamReceiver body;
};

struct StorageGetRequest {
  std::string storage_id;
  // Created by the op: the action environment fills it with the file's bytes.
  StreamId body_stream;
};

// A source of bytes on the host side (a fetch response, a file download, an HTTP request body).
class HostByteSource {
 public:
  virtual ~HostByteSource() = default;
  // The next chunk or the source's failure; none at its end.
  virtual runtime::Future<std::optional<StreamItem>> next() = 0;
};

// The action environment feeding a host source into a script stream.
struct SendStreamRequest {
  std::unique_ptr<HostByteSource> source;
  StreamId stream;
};

class AsyncOpRequest {
 public:
  using Variant = std::variant<FetchRequest, FormParseRequest, SleepRequest, StorageStoreRequest,
                               StorageGetRequest, SendStreamRequest>;

  template <typename R>
  requires std::is_constructible_v<Variant, R&&> AsyncOpRequest(R&& request)
      : v(std::forward<R>(request)) {}  // NOLINT: implicit on purpose

  // The word a refusal's tag carries: "Fetch", "FormParse", "Sleep", "Storage" or "Stream".
  std::string_view name_for_error() const;
  // What a refusal's message names: "fetch()", "formData()", the timer kind ("setTimeout"),
  // "storage.store()", "storage.get()" or "stream".
  std::string description_for_error() const;

  Variant v;
};

// The refusal of queries and mutations, for async ops and whatever else they do not offer:
// BadRequest "No{name}InQueriesOrMutations", "Can't use {description} in queries and mutations.
// Please consider using an action. See {the documentation on actions} for more details.".
errors::Error not_allowed_in_udf(std::string_view name, std::string_view description);

// ---- the results the action environment settles the promises with

struct FormPartFile {
  std::optional<std::string> content_type;
  std::string data;
  std::optional<std::string> file_name;
};

struct FormPart {
  std::string name;
  // None for a plain field.
  std::optional<FormPartFile> file;
  std::optional<std::string> text;
};

struct FileResponse {
  StreamId body_stream_id{};
  uint64_t content_length = 0;
  std::optional<std::string> content_type;
};

// The script values of the results (a fetch response: `HttpResponseV8::to_v8`): a list of { name,
// file: { contentType, data (a Uint8Array), fileName } or null, text }; { bodyStreamId,
// contentLength, contentType }. Throws when V8 cannot make them.
v8::Local<v8::Value> form_parts_to_v8(v8::Local<v8::Context> context,
                                      const std::vector<FormPart>& parts);
v8::Local<v8::Value> file_response_to_v8(v8::Local<v8::Context> context,
                                         const std::optional<FileResponse>& r);

}  // namespace quorva::isolate
