#pragma once
// The one form in which every HTTP endpoint answers a failure, and the JSON response wrapper.
//
// `HttpResponseError` is built from an error value: status, tag ("code") and message come from
// the first `ErrorMetadata` of its chain; an error without metadata is answered 500
// "InternalServerError" with the fixed message, its own text going to the log and the error
// tracker only. Turning it into a response logs the error, hands it to the error tracker, then
// writes {"code": tag, "message": message} (compact, in that order) as `application/json`; with
// both texts empty the response is the bare status.
//
// `Json<T>` answers a value as compact JSON (200, `application/json`); T is written by
// `write_json(json::Writer&, const T&)`, found by argument-dependent lookup, or is a
// `json::Value`. A value that cannot be written is answered 500 with the writer's text as plain
// text.
#include <cstdint>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/json/json.h"
#include "common/http/message.h"

namespace quorva::common::http {

class HttpResponseError {
 public:
  // Consumes the error; never fails.
  explicit HttpResponseError(errors::Error error);

  const std::string& tag() const { return tag_; }
  const std::string& message() const { return message_; }
  uint16_t status() const { return status_; }
  const errors::Error& error() const { return error_; }

  // Gives back the kept error value unchanged.
  errors::Error into_error() && { return std::move(error_); }
  // Logs and reports the error, then builds the answer (see the file comment).
  Response into_response() &&;

 private:
  std::string tag_;
  std::string message_;
  uint16_t status_;
  errors::Error error_;
};

// The answer to any thrown error value: `HttpResponseError(error).into_response()`.
Response error_response(errors::Error error);

// The body of an error answer.
struct ResponseErrorMessage {
  std::string code;
  std::string message;
};
void write_json(json::Writer& w, const ResponseErrorMessage& m);

inline void write_json(json::Writer& w, const json::Value& v) { w.value(v); }

// The pagination block of one page of a list: {"hasMore": .., "nextCursor": ..}, the cursor left
// out when there is none.
struct PaginationMetadata {
  bool has_more = false;
  std::optional<std::string> next_cursor;
};
void write_json(json::Writer& w, const PaginationMetadata& p);

// 200 `application/json` with `json` as the body.
Response json_body_response(std::string json);
// 500 `text/plain; charset=utf-8` with the writer's failure text.
Response json_write_failure_response(const std::exception& e);

template <typename T>
struct Json {
  T value;

  Response into_response() const {
    std::string out;
    out.reserve(128);
    try {
      json::Writer w(out);
      write_json(w, value);
    } catch (const std::exception& e) {
      return json_write_failure_response(e);
    }
    return json_body_response(std::move(out));
  }
};
template <typename T>
Json(T) -> Json<T>;

}  // namespace quorva::common::http
