#pragma once
// The request extractors of the HTTP handlers: the JSON body under the route's size limit, the
// path parameters, the query string and the client's address and user agent.
//
// Every refusal is thrown as an error value whose only content is an `ErrorMetadata` with code
// BadRequest and one tag per kind of input, so that every endpoint answers a malformed request
// with 400 and the same body: "BadJsonBody" (content type, size limit, reading, JSON),
// "BadPathArgs", "BadQueryArgs". Extraction from the head (`Path`, `Query`,
// `ExtractRequestMetadata`) only reads it; `buffer_body` and `extract_json` take the body, so
// they come last.
//
// Targets:
//   - JSON: `json::Value`, or a type with `static T read(json::Reader&, const json::PathStep&)`
//     (the record convention of the JSON module; failures thrown as its errors keep their path).
//   - Path: `std::string` (the only parameter), an integer type, or a record with
//     `static T from_path(PathParams&)`.
//   - Query: a record with `static T from_query(QueryParams&)`.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "common/execution_context/request_metadata.h"
#include "common/http/http_response_error.h"
#include "common/http/message.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"
#include "errors/error_metadata.h"

namespace quorva::common::http {

// ---- the body

// The whole body within the request's limit (`Request::effective_body_limit`), as one buffer.
// Refusals: "Failed to buffer the request body: length limit exceeded" as soon as more bytes
// than the limit have arrived, "Failed to buffer the request body: {failure}" when reading fails.
// Records "num_bytes" and "megabytes_per_sec" on a "buffering_body" span when one is recorded.
runtime::Future<std::string> buffer_body(Request& request);

// Whether the first Content-Type is `application/json` or `application/*+json` (ASCII case
// ignored, parameters ignored); false when absent or holding a byte other than tab or 32..126.
bool json_content_type(const Fields& headers);

namespace extract_detail {
[[noreturn]] void refuse(std::string_view tag, std::string message);
// The refusal of a body that is no JSON document of the target type.
[[noreturn]] void refuse_json(const errors::Error& e);
void check_json_content_type(const Request& request);

template <typename T>
T read_json_body(std::string_view body) {
  json::Reader r(body);
  if constexpr (std::is_same_v<T, json::Value>) {
    T v = r.read_value();
    r.finish();
    return v;
  } else {
    const json::PathStep root;
    T v = T::read(r, root);
    r.finish();
    return v;
  }
}
}  // namespace extract_detail

// The body as a `T`: the content type is checked before anything is read, then the body is
// buffered and parsed as exactly one JSON document (white space may follow it).
template <typename T>
runtime::Future<Json<T>> extract_json(Request& request) {
  extract_detail::check_json_content_type(request);
  std::string body = co_await buffer_body(request);
  std::optional<T> value;
  {
    tracing::Span span = tracing::Span::enter_with_local_parent("parse_json");
    try {
      value.emplace(extract_detail::read_json_body<T>(body));
    } catch (const errors::Error& e) {
      extract_detail::refuse_json(e);
    }
  }
  Json<T> out{std::move(*value)};
  co_return out;
}

// ---- the request metadata

struct ExtractRequestMetadata {
  execution_context::RequestMetadata value;
  // Never refuses: the client IP from the first "x-forwarded-for" (before its first comma,
  // trimmed; only when every byte is tab or visible ASCII), else the peer's address; the user
  // agent from the first User-Agent under the same byte rule.
  static ExtractRequestMetadata extract(const Request& request);
};

namespace extract {

// ---- path parameters

class PathParams {
 public:
  explicit PathParams(const std::vector<std::pair<std::string, std::string>>& params)
      : params_(params) {}
  size_t size() const { return params_.size(); }
  // The value of a named parameter; refused when the route has none of that name.
  std::string text(std::string_view name) const;
  // A named parameter parsed as an integer; refused with "Cannot parse `{name}` with value
  // `{value}` to a `{type}`".
  template <typename T>
  T integer(std::string_view name, std::string_view type_name) const {
    const std::string value = text(name);
    T out{};
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      extract_detail::refuse("BadPathArgs", "Cannot parse `" + std::string(name) +
                                                "` with value `" + value + "` to a `" +
                                                std::string(type_name) + "`");
    }
    return out;
  }
  // A failure of the target type's own check on a named parameter: "Cannot parse `{name}` with
  // value `{value}`: {message}".
  [[noreturn]] void fail(std::string_view name, std::string_view message) const;

 private:
  const std::vector<std::pair<std::string, std::string>>& params_;
};

namespace detail {
const std::vector<std::pair<std::string, std::string>>& checked_params(const Request& r,
                                                                       size_t expected);
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, int64_t>) return "i64";
  if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, int32_t>) return "i32";
  if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  return "integer";
}
}  // namespace detail

template <typename T>
struct Path {
  T value;

  static Path extract(const Request& request) {
    if constexpr (std::is_same_v<T, std::string>) {
      return Path{detail::checked_params(request, 1).front().second};
    } else if constexpr (std::is_integral_v<T>) {
      const std::string& v = detail::checked_params(request, 1).front().second;
      T out{};
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
        extract_detail::refuse("BadPathArgs", "Cannot parse `" + v + "` to a `" +
                                                  std::string(detail::integer_name<T>()) + "`");
      }
      return Path{out};
    } else {
      detail::checked_params(request, 0);
      PathParams params(request.path_params);
      return Path{T::from_path(params)};
    }
  }
};

// ---- the query string

class QueryParams {
 public:
  // Parses `application/x-www-form-urlencoded` pairs ("+" is a blank, percent escapes decoded,
  // ill-formed UTF-8 replaced by U+FFFD).
  explicit QueryParams(std::string_view query);

  // The first value of a key.
  std::optional<std::string> text(std::string_view key) const;
  // The value of a key that may be given at most once; refused with "duplicate field `{key}`"
  // when it is given again.
  std::optional<std::string> unique_text(std::string_view key) const;
  // Refused with "missing field `{key}`" when absent.
  std::string required_text(std::string_view key) const;
  template <typename T>
  std::optional<T> integer(std::string_view key) const {
    std::optional<std::string> v = text(key);
    if (!v) return std::nullopt;
    T out{};
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (ec != std::errc() || end != v->data() + v->size() || v->empty()) {
      fail(key,
           v->empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
    }
    return out;
  }
  std::optional<bool> boolean(std::string_view key) const;
  // "Failed to deserialize query string: {key}: {message}".
  [[noreturn]] void fail(std::string_view key, std::string_view message) const;
  // "Failed to deserialize query string: {message}" (no key known).
  [[noreturn]] static void fail_unkeyed(std::string_view message);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

template <typename T>
struct Query {
  T value;

  static Query extract(const Request& request) {
    QueryParams params(request.query().value_or(""));
    return Query{T::from_query(params)};
  }
};

}  // namespace extract

}  // namespace quorva::common::http
