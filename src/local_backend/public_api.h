#pragma once
// The public function-call API: one deployed function run per HTTP request, its result answered
// as JSON in the value format the caller asks for (or its client version's default).
//
// Routes (relative to "/api", where the main-port router mounts `public_api_router`):
//   GET  /query                      query string `UdfArgsQuery`
//   POST /query, /mutation, /action  body `UdfPostRequest`
//   POST /function                   body `UdfPostRequestWithComponent`; admin callers only
//   POST /run/{*functionIdentifier}  the function named by the URL path, body
//                                    `UdfPostRequestArgsOnly`
//   POST /query_ts                   no body, no credential: the latest timestamp at which reads
//                                    are repeatable, as `Ts`
//   POST /query_at_ts                body `UdfPostWithTsRequest`: one query at the given "ts"
//                                    (a "ts" that does not decode is an internal error, 500)
//   POST /query_batch                body `QueryBatchArgs`: the queries one after another at one
//                                    timestamp taken before the caller is authenticated,
//                                    answered as `QueryBatchResponse`; the first query whose
//                                    format, path, arguments or run fails ends the request with
//                                    that error (a query that throws is answered in its result)
// Every route takes bodies up to MAX_BACKEND_PUBLIC_API_REQUEST_SIZE bytes.
//
// A function that throws is not a failure of the request: it is answered 200 with the error form
// of `UdfResponse`. HTTP error statuses come only from the request's own failures (extractors,
// a bad path or format, authentication, the facade refusing the run), in the error answer of the
// HTTP layer.
//
// The requested format is checked before the function runs, so that a request refused for its
// format has changed nothing (no mutation committed, no action run).
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/function_log/redaction.h"
#include "base/json/json.h"
#include "base/openapi/openapi.h"
#include "common/http/message.h"
#include "common/http/router.h"
#include "common/version/client_version.h"
#include "local_backend/router_state.h"
#include "value/json_packed_value.h"
#include "value/value_json.h"

namespace quorva::local_backend {

// The answer of a single function call. JSON keys in this order, the conditional ones left out
// when their condition does not hold:
//   success: "status": "success", "value" (the converted JSON text, inserted as it is),
//            "logLines" (when not empty);
//   error:   "status": "error", "errorMessage", "errorData" (when the thrown error carried
//            custom data), "logLines" (when not empty).
struct UdfResponse {
  struct Success {
    std::string value;  // JSON text in the chosen format
    application::function_log::RedactedLogLines log_lines;
  };
  struct Error {
    std::string error_message;
    application::function_log::RedactedLogLines log_lines;
    std::optional<json::Value> error_data;
  };
  std::variant<Success, Error> result;

  static UdfResponse success(std::string value,
                             application::function_log::RedactedLogLines log_lines);
  // The error form of a thrown error: its display text, and its custom data (if any) exported in
  // `format`, or in the client version's default format when none is given. Never fails.
  static UdfResponse error(application::function_log::RedactedJsError error,
                           application::function_log::RedactedLogLines log_lines,
                           std::optional<value::ValueFormat> format,
                           const common::version::ClientVersion& client_version);
};
void write_json(json::Writer& w, const UdfResponse& response);

// The answer of a batch: {"results": [...]}, one `UdfResponse` per query in request order.
struct QueryBatchResponse {
  std::vector<UdfResponse> results;
};
void write_json(json::Writer& w, const QueryBatchResponse& response);

// A function's packed result in `format` (the client version's default when none is given).
// Encoded JSON passes the packed text through after checking that it is JSON (an internal error
// otherwise); the clean forms read it into a value and export it as compact text. A text that
// is no value fails with its message rewritten as "Function return value invalid: {}".
std::string export_value(const value::JsonPackedValue<value::QuorvaValue>& value,
                         std::optional<value::ValueFormat> format,
                         const common::version::ClientVersion& client_version);

// The format a request names, checked: none when absent, else BadRequest "BadFormat".
std::optional<value::ValueFormat> requested_format(const std::optional<std::string>& format);

// The handlers, over a copy of the route state.
runtime::Future<common::http::Response> public_query_get(RouterState state,
                                                         common::http::Request& request);
runtime::Future<common::http::Response> public_query_post(RouterState state,
                                                          common::http::Request& request);
runtime::Future<common::http::Response> public_mutation_post(RouterState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> public_action_post(RouterState state,
                                                           common::http::Request& request);
runtime::Future<common::http::Response> public_function_post(RouterState state,
                                                             common::http::Request& request);
runtime::Future<common::http::Response> public_function_post_with_path(
    RouterState state, common::http::Request& request);
runtime::Future<common::http::Response> public_get_query_ts(RouterState state,
                                                            common::http::Request& request);
runtime::Future<common::http::Response> public_query_at_ts_post(RouterState state,
                                                                common::http::Request& request);
runtime::Future<common::http::Response> public_query_batch_post(RouterState state,
                                                                common::http::Request& request);

// The operation descriptions of the routes above and the schemas they name, for the public
// OpenAPI document (paths relative to "/api").
openapi::Document public_api_doc();

// The sub-router of the routes above, with the body limit applied.
common::http::Router public_api_router(RouterState state);

}  // namespace quorva::local_backend
