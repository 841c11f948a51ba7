#include "isolate/http_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <map>
#include <set>
#include <string_view>

#include "base/mime/mime.h"
#include "base/text/utf8.h"
#include "isolate/convert.h"
#include "isolate/host_errors.h"
#include "isolate/request_state.h"

namespace quorva::isolate {

namespace {

// ---- JSON reading of the response record

// The kind of a JSON value as a reading error names it.
std::string json_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return fmt::format("boolean `{}`", v.as_bool());
    case json::Kind::kNumber:
      return v.as_number().is_integer() ? fmt::format("integer `{}`", json::to_string(v))
                                        : fmt::format("floating point `{}`", json::to_string(v));
    case json::Kind::kString:
      return fmt::format("string {}", json::to_string(v));
    case json::Kind::kArray:
      return "sequence";
    case json::Kind::kObject:
      return "map";
  }
  return "value";
}

[[noreturn]] void invalid_type(const json::Value& v, std::string_view expected) {
  throw errors::Error(fmt::format("invalid type: {}, expected {}", json_kind(v), expected));
}

uint16_t read_status(const json::Value& v) {
  if (!v.is_number() || !v.as_number().is_integer()) invalid_type(v, "u16");
  std::optional<uint64_t> n = v.as_number().as_u64();
  if (!n || *n > 0xFFFF) {
    throw errors::Error(
        fmt::format("invalid value: integer `{}`, expected u16", json::to_string(v)));
  }
  return static_cast<uint16_t>(*n);
}

std::optional<std::string> read_optional_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) invalid_type(v, "a string");
  return v.as_string();
}

std::optional<StreamId> read_optional_stream_id(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) invalid_type(v, "a UUID string");
  std::optional<StreamId> id = parse_stream_id(v.as_string());
  if (!id) throw errors::Error(fmt::format("invalid UUID: {}", json::to_string(v)));
  return id;
}

HeaderPairs read_header_pairs(const json::Value& v) {
  if (!v.is_array()) invalid_type(v, "a sequence");
  HeaderPairs out;
  out.reserve(v.as_array().size());
  for (const json::Value& pair : v.as_array()) {
    if (!pair.is_array()) invalid_type(pair, "a tuple of size 2");
    const json::Array& two = pair.as_array();
    if (two.size() != 2) {
      throw errors::Error(fmt::format("invalid length {}, expected a tuple of size 2", two.size()));
    }
    if (!two[0].is_string()) invalid_type(two[0], "a string");
    if (!two[1].is_string()) invalid_type(two[1], "a string");
    out.emplace_back(two[0].as_string(), two[1].as_string());
  }
  return out;
}

// ---- V8 reading of the request record

// The property `key`, none when it is missing or undefined.
std::optional<v8::Local<v8::Value>> property(v8::Local<v8::Context> context,
                                             v8::Local<v8::Object> object, std::string_view key) {
  v8::Local<v8::Value> value;
  if (!object->Get(context, v8_string(context->GetIsolate(), key)).ToLocal(&value)) {
    throw errors::Error(fmt::format("reading `{}` threw", key));
  }
  if (value->IsUndefined()) return std::nullopt;
  return value;
}

v8::Local<v8::Value> required(v8::Local<v8::Context> context, v8::Local<v8::Object> object,
                              std::string_view key) {
  std::optional<v8::Local<v8::Value>> value = property(context, object, key);
  if (!value) throw errors::Error(fmt::format("missing field `{}`", key));
  return *value;
}

std::string v8_text(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                    std::string_view key) {
  if (!value->IsString()) {
    throw errors::Error(fmt::format("invalid type for `{}`: expected a string", key));
  }
  return from_v8<std::string>(context, value);
}

StreamId v8_stream_id(v8::Local<v8::Context> context, v8::Local<v8::Value> value,
                      std::string_view key) {
  std::optional<StreamId> id;
  if (value->IsString()) id = parse_stream_id(from_v8<std::string>(context, value));
  if (!id) throw errors::Error(fmt::format("invalid type for `{}`: expected a UUID string", key));
  return *id;
}

HeaderPairs v8_header_pairs(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  const auto invalid = [] {
    return errors::Error("invalid type for `headerPairs`: expected [name, value] string pairs");
  };
  if (!value->IsArray()) throw invalid();
  v8::Local<v8::Array> list = value.As<v8::Array>();
  HeaderPairs out;
  out.reserve(list->Length());
  for (uint32_t i = 0; i < list->Length(); ++i) {
    v8::Local<v8::Value> pair, name, text;
    if (!list->Get(context, i).ToLocal(&pair)) throw errors::Error("reading a header threw");
    if (!pair->IsArray() || pair.As<v8::Array>()->Length() != 2) throw invalid();
    if (!pair.As<v8::Array>()->Get(context, 0).ToLocal(&name) ||
        !pair.As<v8::Array>()->Get(context, 1).ToLocal(&text)) {
      throw errors::Error("reading a header threw");
    }
    if (!name->IsString() || !text->IsString()) throw invalid();
    out.emplace_back(from_v8<std::string>(context, name), from_v8<std::string>(context, text));
  }
  return out;
}

// ---- V8 writing

void set(v8::Local<v8::Context> context, v8::Local<v8::Object> object, std::string_view key,
         v8::Local<v8::Value> value) {
  if (!object->Set(context, v8_string(context->GetIsolate(), key), value).FromMaybe(false))
    throw errors::Error(fmt::format("Failed to set {}", key));
}

v8::Local<v8::Value> text_or_null(v8::Isolate* isolate, const std::optional<std::string>& text) {
  return text ? v8::Local<v8::Value>(v8_string(isolate, *text))
              : v8::Local<v8::Value>(v8::Null(isolate));
}

v8::Local<v8::Value> pairs_to_v8(v8::Local<v8::Context> context, const HeaderPairs& pairs) {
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

json::Value optional_id_json(const std::optional<StreamId>& id) {
  return id ? json::Value(stream_id_text(*id)) : json::Value(nullptr);
}

url::Url parse_absolute_url(std::string_view text) {
  std::optional<url::Url> url = url::Url::parse(text);
  if (!url) throw errors::Error(fmt::format("invalid URL `{}`", text));
  return std::move(*url);
}

bool is_method_token(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) {
    return mime::is_token_char(static_cast<unsigned char>(c));
  });
}

// A host reader of stream `id`, registered now.
HostStreamReceiver listen(v8::Local<v8::Context> context, RequestStateBase& state,
                          const StreamId& id) {
  auto [listener, receiver] = StreamListener::host();
  new_stream_listener(context, state, id, std::move(listener));
  return std::move(receiver);
}

}  // namespace

// ---- byte strings and header maps

std::string header_to_byte_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string byte_string_to_header(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    text::DecodedChar c = text::decode_utf8(text);
    if (c.code_point > 0xFF) {
      std::string shown;
      text::append_utf8(shown, c.code_point);
      throw errors::Error(fmt::format("invalid char for header: `{}`", shown));
    }
    out.push_back(static_cast<char>(static_cast<unsigned char>(c.code_point)));
    text.remove_prefix(c.length);
  }
  for (char ch : out) {
    const auto b = static_cast<unsigned char>(ch);
    if (!(b == 0x09 || (b >= 0x20 && b <= 0x7E) || b >= 0x80))
      throw errors::Error("failed to parse header value");
  }
  return out;
}

HeaderPairs header_pairs_from_map(const std::vector<std::pair<std::string, std::string>>& headers) {
  // Lower-cased names in the order they first occur, each with the indexes of its values.
  std::vector<std::pair<std::string, std::vector<size_t>>> groups;
  std::map<std::string, size_t, std::less<>> group_of;
  for (size_t i = 0; i < headers.size(); ++i) {
    std::string name = headers[i].first;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [it, added] = group_of.emplace(name, groups.size());
    if (added) groups.emplace_back(std::move(name), std::vector<size_t>{});
    groups[it->second].second.push_back(i);
  }
  HeaderPairs out;
  out.reserve(headers.size());
  for (const auto& [name, values] : groups) {
    for (size_t i : values) out.emplace_back(name, header_to_byte_string(headers[i].second));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> header_map_from_pairs(const HeaderPairs& pairs) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(pairs.size());
  std::set<std::string, std::less<>> names;
  for (const auto& [name, value] : pairs) {
    std::optional<std::string> normalized = mime::normalize_header_name(name);
    if (!normalized) throw errors::Error("invalid HTTP header name");
    std::string bytes = byte_string_to_header(value);
    if (names.insert(*normalized).second && names.size() > kMaxHeaderNames)
      throw errors::Error("too many HTTP header names");
    out.emplace_back(std::move(*normalized), std::move(bytes));
  }
  return out;
}

// ---- the request record

HttpRequestV8 HttpRequestV8::from_request(const udf::HttpActionRequestHead& head,
                                          std::optional<StreamId> stream_id, StreamId signal) {
  HttpRequestV8 out;
  out.header_pairs = header_pairs_from_map(head.headers);
  out.url = head.url.href();
  out.method = head.method_name();
  out.stream_id = stream_id;
  out.signal = signal;
  return out;
}

json::Value HttpRequestV8::to_json() const {
  json::Array pairs;
  pairs.reserve(header_pairs.size());
  for (const auto& [name, value] : header_pairs) pairs.push_back(json::Array{name, value});
  json::Object out;
  out.reserve(5);
  out.push_back("headerPairs", std::move(pairs));
  out.push_back("url", url);
  out.push_back("method", method);
  out.push_back("streamId", optional_id_json(stream_id));
  out.push_back("signal", stream_id_text(signal));
  return out;
}

HttpRequestV8 HttpRequestV8::from_v8(v8::Local<v8::Context> context, v8::Local<v8::Value> value) {
  if (!value->IsObject() || value->IsArray() || value->IsFunction()) {
    throw errors::Error("invalid type: expected struct HttpRequestV8");
  }
  v8::Local<v8::Object> object = value.As<v8::Object>();
  HttpRequestV8 out;
  out.header_pairs = v8_header_pairs(context, required(context, object, "headerPairs"));
  out.url = v8_text(context, required(context, object, "url"), "url");
  out.method = v8_text(context, required(context, object, "method"), "method");
  std::optional<v8::Local<v8::Value>> stream = property(context, object, "streamId");
  if (stream && !(*stream)->IsNull()) out.stream_id = v8_stream_id(context, *stream, "streamId");
  out.signal = v8_stream_id(context, required(context, object, "signal"), "signal");
  return out;
}

HostHttpRequest into_stream(v8::Local<v8::Context> context, RequestStateBase& state,
                            HttpRequestV8 record) {
  std::vector<std::pair<std::string, std::string>> headers =
      header_map_from_pairs(record.header_pairs);
  std::optional<HostStreamReceiver> body;
  if (record.stream_id) body.emplace(listen(context, state, *record.stream_id));
  // A refused signal drops the body's receiver with this frame: its channel closes.
  HostStreamReceiver signal = listen(context, state, record.signal);
  url::Url url = parse_absolute_url(record.url);
  if (!is_method_token(record.method)) throw errors::Error("invalid HTTP method");
  return HostHttpRequest{std::move(record.method), std::move(url), std::move(headers),
                         std::move(body), std::move(signal)};
}

// ---- the response record

HttpResponseV8 HttpResponseV8::from_json(const json::Value& value) {
  HttpResponseV8 out;
  if (value.is_object()) {
    const json::Value* status = value.find("status");
    if (!status) throw errors::Error("missing field `status`");
    const json::Value* pairs = value.find("headerPairs");
    if (!pairs) throw errors::Error("missing field `headerPairs`");
    if (const json::Value* v = value.find("streamId")) out.stream_id = read_optional_stream_id(*v);
    out.status = read_status(*status);
    if (const json::Value* v = value.find("statusText")) out.status_text = read_optional_text(*v);
    out.header_pairs = read_header_pairs(*pairs);
    if (const json::Value* v = value.find("url")) out.url = read_optional_text(*v);
    return out;
  }
  if (value.is_array()) {
    const json::Array& a = value.as_array();
    if (a.size() < 5) {
      throw errors::Error(fmt::format("invalid length {}, expected {}", a.size(),
                                      "struct HttpResponseV8 with 5 elements"));
    }
    if (a.size() > 5) {
      throw errors::Error(
          fmt::format("invalid length {}, expected {}", a.size(), "fewer elements in array"));
    }
    out.stream_id = read_optional_stream_id(a[0]);
    out.status = read_status(a[1]);
    out.status_text = read_optional_text(a[2]);
    out.header_pairs = read_header_pairs(a[3]);
    out.url = read_optional_text(a[4]);
    return out;
  }
  invalid_type(value, "struct HttpResponseV8");
}

HttpResponseV8 HttpResponseV8::from_json_text(std::string_view text) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = false;
  return from_json(json::parse(text, options));
}

HttpResponseParts HttpResponseV8::into_response() && {
  if (status < 100 || status > 999) throw errors::Error("invalid status code");
  HttpResponseParts out;
  out.status = status;
  out.headers = header_map_from_pairs(header_pairs);
  if (url) out.url = parse_absolute_url(*url);
  out.stream_id = stream_id;
  return out;
}

std::pair<common::http::BodyStreamPtr, HttpResponseV8> HttpResponseV8::from_response_stream(
    common::http::HttpResponseStream response, StreamId stream_id) {
  HttpResponseV8 out;
  out.stream_id = stream_id;
  out.status = response.status;
  out.status_text = standard_reason_phrase(response.status);
  out.header_pairs = header_pairs_from_map(response.headers);
  if (!response.url.empty()) out.url = std::move(response.url);
  return {std::move(response.body), std::move(out)};
}

v8::Local<v8::Value> HttpResponseV8::to_v8(v8::Local<v8::Context> context) const {
  v8::Isolate* isolate = context->GetIsolate();
  v8::Local<v8::Object> out = v8::Object::New(isolate);
  set(context, out, "streamId",
      stream_id ? v8::Local<v8::Value>(v8_string(isolate, stream_id_text(*stream_id)))
                : v8::Local<v8::Value>(v8::Null(isolate)));
  set(context, out, "status", v8::Integer::NewFromUnsigned(isolate, status));
  set(context, out, "statusText", text_or_null(isolate, status_text));
  set(context, out, "headerPairs", pairs_to_v8(context, header_pairs));
  set(context, out, "url", text_or_null(isolate, url));
  return out;
}

std::optional<std::string> standard_reason_phrase(unsigned status) {
  if (status > 999) return std::nullopt;
  std::string_view reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason == "<unknown-status>") return std::nullopt;
  return std::string(reason);
}

}  // namespace quorva::isolate
