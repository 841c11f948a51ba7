#pragma once
// The request layers every route of an HTTP service passes (service.h has their order): the
// access log, the request-duration metric, and the CORS layer of the command-line tool's routes.
//
// Access log: one line per request, queued when the response head is ready, or with status
// 499 when the client went away first, and written by a thread of its own (`flush_access_log`):
//   [{instance}] {peer} "{method} {path} {version}" {status} "{referer}" "{user agent}"
//   {content type} {content length} {elapsed:.3}ms
// at debug level for the quiet paths (compared exactly with the request path), info otherwise.
// The logged path keeps the query unless the query holds "adminKey=" or "token=" (credentials
// that the access log must not keep), and "deployment/local-{name}/" is logged as
// "deployment/local-*/" (first occurrence). Header values with bytes outside tab and visible
// ASCII, and absent ones, are logged as "-".
//
// Request metric `http_handle_duration_seconds` {endpoint, method, status, client_version,
// is_test}: endpoint = the route mapper applied to the matched pattern ("unknown" without a
// match), status "499" for abandoned requests; is_test when the instance name starts "test-".
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http/route_mapper.h"
#include "common/http/router.h"
#include "common/runtime/runtime.h"
#include "common/tracing/span.h"
#include "common/version/client_version.h"

namespace quorva::common::http {

inline constexpr std::string_view kLogTarget = "common::http";

// The logged form of a request path (see the file comment).
std::string access_log_path(const Request& request);
// Whether the path is logged at debug level.
bool is_quiet_path(std::string_view path);

Middleware log_middleware(runtime::RuntimePtr rt);
// The access-log line of one request, for a layer that folds the access log with others: begun
// before the rest of the chain, given the answer by `finish`, queued when the record ends (with
// status 499 when no answer came). Holds nothing when the log would drop the line.
class AccessLogRecord {
 public:
  AccessLogRecord(runtime::Runtime& rt, const Request& request);
  ~AccessLogRecord();
  AccessLogRecord(const AccessLogRecord&) = delete;
  AccessLogRecord& operator=(const AccessLogRecord&) = delete;
  void finish(const Response& res);

 private:
  struct Line;
  runtime::Runtime& rt_;
  std::unique_ptr<Line> line_;
  runtime::Instant start_;
};
// Returns once the access-log lines queued so far are written (waits at most 5 s).
void flush_access_log();
Middleware stats_middleware(RouteMapperPtr route_mapper, runtime::RuntimePtr rt);
// The request-duration record of one request, for a layer that folds the metric with others:
// reads the request's id, client version, host and upstream trace (throwing what the extractors
// throw), carries the request's span until it ends, and observes the request when it ends (with
// status "499" when `finish` never gave it an answer).
class RequestStatsRecord {
 public:
  RequestStatsRecord(const RouteMapper& route_mapper, runtime::Runtime& rt, Request& request);
  ~RequestStatsRecord();
  RequestStatsRecord(const RequestStatsRecord&) = delete;
  RequestStatsRecord& operator=(const RequestStatsRecord&) = delete;
  // The client version the record read.
  const version::ClientVersion& client_version() const { return client_version_; }
  void finish(const Request& request, const Response& res);

 private:
  runtime::Runtime& rt_;
  runtime::Instant start_;
  version::ClientVersion client_version_;
  std::string route_label_;
  std::string client_version_label_;
  std::string method_;
  std::string status_ = "499";
  bool is_test_ = false;
  tracing::Span span_;
};

// The upstream trace of a request: its `traceparent` header decoded; none when missing,
// unreadable or malformed. Never refuses a request.
struct ExtractTraceparent {
  static std::optional<tracing::SpanContext> extract(const Request& request);
};

// Observes one request in `http_handle_duration_seconds`.
void log_http_request(std::string_view client_version, std::string_view endpoint,
                      std::string_view method, std::string_view status, runtime::Duration duration,
                      bool is_test);

// The cookie layer: gives the request its jar (`Request::cookie_jar`) from its `Cookie` headers
// and appends one `Set-Cookie` header per change the handler made to the response, whatever its
// status.
Middleware cookie_manager();
// The cookie layer in two steps, for a layer that folds it with others: the request's jar, then
// its changes added to the answer.
std::shared_ptr<Cookies> give_cookie_jar(Request& request);
void add_cookie_changes(Cookies& jar, Response& res);

// The CORS layer of the command-line tool's routes: mirrors the request's `Origin` and
// `Access-Control-Request-Headers`, allows credentials and the methods GET, POST, PUT, OPTIONS,
// DELETE; a preflight (OPTIONS with `Access-Control-Request-Method`) is answered 200 here with
// max age 86400. It answers its own failures (`Router::layer_answering` takes it).
Middleware cli_cors();
// The same layer with its own list of allowed methods ("GET,POST", as sent).
Middleware mirrored_cors(std::string allowed_methods);

}  // namespace quorva::common::http
