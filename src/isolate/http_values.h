#pragma once
// The HTTP request and response records exchanged with scripts, and the rules that turn them
// into host messages and back.
//
// Neither record holds a body: a body is a stream of the request's stream table and the records
// carry its id only. Header values are byte strings: text in which each character stands for one
// byte (U+0000 to U+00FF). Host to script, every byte of a value becomes the character of that
// code point, so a UTF-8 value reaches the script as its separate bytes; script to host,
// `byte_string_to_header` is the one rule. Texts are held as UTF-8 on the host side, so a
// record's header values are the UTF-8 form of those characters.
//
// - `HttpRequestV8`: the request of an HTTP action (host to script, as JSON text) and the request
//   of a script's `fetch` (script to host, read from a V8 value, then `into_stream`).
// - `HttpResponseV8`: the response an HTTP action returns (script to host, JSON text, then
//   `into_response`) and the response of a `fetch` (host to script, `from_response_stream`, then
//   to a V8 value).
//
// Every conversion fails with an `errors::Error` without error metadata.
#include <v8.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/url/url.h"
#include "common/http/fetch_client.h"
#include "isolate/streams.h"
#include "udf/http_action.h"

namespace quorva::isolate {

class RequestStateBase;

// (name, value) pairs in order; a name may repeat.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The most distinct header names a header map built from a script's pairs may hold.
inline constexpr size_t kMaxHeaderNames = 32768;

// The text whose characters are the bytes of `bytes` (byte b: code point b), as UTF-8.
std::string header_to_byte_string(std::string_view bytes);
// The bytes that the characters of `text` (UTF-8) stand for. Fails with "invalid char for
// header: `{}`" naming the first character above U+00FF, and with "failed to parse header value"
// when a byte other than tab, 0x20-0x7E and 0x80-0xFF results.
std::string byte_string_to_header(std::string_view text);

// A host header map as pairs: names lower-cased, grouped by name in the order each first occurs
// (the values of one name in their order), values as byte strings.
HeaderPairs header_pairs_from_map(const std::vector<std::pair<std::string, std::string>>& headers);
// A header map from a script's pairs, every pair appended in order: names checked as header names
// and lower-cased ("invalid HTTP header name"), values through `byte_string_to_header`; more than
// `kMaxHeaderNames` distinct names fail with "too many HTTP header names".
std::vector<std::pair<std::string, std::string>> header_map_from_pairs(const HeaderPairs& pairs);

struct HttpRequestV8 {
  HeaderPairs header_pairs;
  // Absolute.
  std::string url;
  // "GET", or an extension method's own text.
  std::string method;
  // The body stream; none for a request without a body.
  std::optional<StreamId> stream_id;
  // The abort stream: its first chunk or its end aborts the request.
  StreamId signal{};

  // The request of an HTTP action. The caller made both streams.
  static HttpRequestV8 from_request(const udf::HttpActionRequestHead& head,
                                    std::optional<StreamId> stream_id, StreamId signal);
  // The object form, keys in declaration order ("headerPairs", "url", "method", "streamId",
  // "signal"), absent ids as null.
  json::Value to_json() const;
  // The script's record: an object whose five keys are read, `undefined` counting as missing
  // ("missing field `{}`"); other properties are ignored.
  static HttpRequestV8 from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> value);

  friend bool operator==(const HttpRequestV8&, const HttpRequestV8&) = default;
};

// An outgoing request as the host sends it (what `into_stream` makes of a script's record).
struct HostHttpRequest {
  // A method token, as the script gave it.
  std::string method;
  // Absolute.
  url::Url url;
  // In order; names lower-cased, values the bytes of the script's byte strings.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as the script writes it; none for no body.
  std::optional<HostStreamReceiver> body;
  // The abort future: its first item or its end means the request is to be abandoned. Always set
  // by `into_stream`.
  std::optional<HostStreamReceiver> signal;
};

// Turns the record into the outgoing request, registering host readers of its body and abort
// streams in the request's stream table (on the isolate's thread). A registration's refusal is
// thrown as it is ("cannot read from the same stream twice"); then header, URL ("invalid URL
// `{}`") and method ("invalid HTTP method") errors. On any failure the channels made are dropped.
HostHttpRequest into_stream(v8::Local<v8::Context> context, RequestStateBase& state,
                            HttpRequestV8 record);

// What an HTTP action's response record becomes: its head and the stream carrying its body.
struct HttpResponseParts {
  uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<url::Url> url;
  std::optional<StreamId> stream_id;
};

struct HttpResponseV8 {
  // The body stream; none for no body.
  std::optional<StreamId> stream_id;
  uint16_t status = 0;
  // The reason phrase; none when the code has no standard one.
  std::optional<std::string> status_text;
  HeaderPairs header_pairs;
  std::optional<std::string> url;

  // The script's response: the object form (keys by name, `status` and `headerPairs` required)
  // or the array form (the five values in declaration order). Errors: "missing field `{}`",
  // "invalid length {}, expected {}", "invalid type: {}, expected {}".
  static HttpResponseV8 from_json(const json::Value& value);
  // `from_json` of the parsed text (a syntax error carries the parser's message).
  static HttpResponseV8 from_json_text(std::string_view text);

  // Checks and converts: status within 100-999 ("invalid status code", checked first), the
  // header map as `header_map_from_pairs`, the URL when given. `status_text` is ignored.
  HttpResponseParts into_response() &&;

  // The response of a fetch whose body will be fed into stream `stream_id`: the body taken out of
  // `response` (returned beside the record), header pairs from its map, the standard reason
  // phrase of its status, its URL when it has one.
  static std::pair<common::http::BodyStreamPtr, HttpResponseV8> from_response_stream(
      common::http::HttpResponseStream response, StreamId stream_id);

  // The script object: keys "streamId", "status", "statusText", "headerPairs", "url"; absent
  // values null. Throws when V8 cannot make it.
  v8::Local<v8::Value> to_v8(v8::Local<v8::Context> context) const;

  friend bool operator==(const HttpResponseV8&, const HttpResponseV8&) = default;
};

// `r.to_v8(context)`.
inline v8::Local<v8::Value> response_to_v8(v8::Local<v8::Context> context, const HttpResponseV8& r) {
  return r.to_v8(context);
}

// The standard reason phrase of `status`; none for a code without one.
std::optional<std::string> standard_reason_phrase(unsigned status);

}  // namespace quorva::isolate
