#include "common/http/middleware.h"

// g++ 12 misreads the coroutine frame allocation of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <re2/re2.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/sentry/client.h"
#include "common/http/client_version.h"
#include "common/http/reporting_hub.h"
#include "common/http/resolved_hostname.h"
#include "common/knobs/knobs.h"
#include "common/metrics/shared_metrics.h"
#include "common/tracing/span_helpers.h"
#include "metrics/reporting.h"

namespace quorva::common::http {

namespace m = ::quorva::metrics;

namespace {

constexpr std::array<std::string_view, 12> kQuietPaths = {
    "/",
    "/health",
    "/api/shapes2",
    "/instance_name",
    "/instance_version",
    "/get_backend_info",
    "/api/actions/query",
    "/api/actions/action",
    "/api/actions/mutation",
    "/get_system_stop_state",
    "/api/stream_function_logs",
    "/api/app_metrics/stream_function_logs",
};

constinit m::Lazy<m::HistogramVec> HTTP_HANDLE_DURATION_SECONDS{[] {
  return m::register_histogram_vec("http_handle_duration_seconds", "Time to handle an HTTP request",
                                   {"endpoint", "method", "status", "client_version", "is_test"});
}};

std::optional<std::string> visible(std::optional<std::string_view> v) {
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return std::string(*v);
}

std::string opt_fmt(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

std::string_view version_debug(unsigned version) {
  switch (version) {
    case 9:
      return "HTTP/0.9";
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    case 30:
      return "HTTP/3.0";
    default:
      return "HTTP/1.1";
  }
}

// One access-log line's fields, formatted and written by the access-log writer.
struct AccessLine {
  log::Level level = log::Level::info;
  std::string instance_name;
  std::optional<std::string> remote_address;
  std::string method;
  std::string path;
  unsigned version = 11;
  uint16_t status = 499;
  std::optional<std::string> referer;
  std::optional<std::string> user_agent;
  std::optional<std::string> content_type;
  std::optional<std::string> content_length;
  double elapsed_ms = 0;
  // The request's logging span, made current while the line is written.
  log::SpanRef span;

  void write() const {
    log::SpanGuard in_span(span);
    log::emit(level, kLogTarget,
              fmt::format("[{}] {} \"{} {} {}\" {} \"{}\" \"{}\" {} {} {:.3f}ms", instance_name,
                          opt_fmt(remote_address), method, path, version_debug(version), status,
                          opt_fmt(referer), opt_fmt(user_agent), opt_fmt(content_type),
                          opt_fmt(content_length), elapsed_ms));
  }
};

// Writes the access-log lines on a thread of its own, so that a request's thread never waits
// for the log's sinks or its lock: a request only queues its line. The writer takes what has
// gathered in batches and lets lines gather for a millisecond after each batch, so a busy server
// wakes it about a thousand times a second, not once per request. Lines keep their order. The
// writer and its queue are never freed: lines may still come while the process ends.
class AccessLogWriter {
 public:
  static AccessLogWriter& get() {
    static AccessLogWriter* writer = new AccessLogWriter();
    return *writer;
  }

  void push(AccessLine line) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(line));
      ++queued_;
      wake = waiting_;
      waiting_ = false;
    }
    if (wake) cv_.notify_one();
  }

  // Waits until every line queued before the call is written (at most `limit`).
  void flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    const uint64_t target = queued_;
    if (waiting_) {
      waiting_ = false;
      cv_.notify_one();
    }
    written_cv_.wait_for(lock, limit, [&] { return written_ >= target; });
  }

 private:
  AccessLogWriter() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "quorva-accesslog");
    std::vector<AccessLine> batch;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        while (queue_.empty()) {
          waiting_ = true;
          cv_.wait(lock);
        }
        batch.swap(queue_);
      }
      for (const AccessLine& line : batch) line.write();
      {
        std::lock_guard lock(mu_);
        written_ += batch.size();
      }
      written_cv_.notify_all();
      batch.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable written_cv_;
  std::vector<AccessLine> queue_;
  // Whether the writer sleeps until told: then a new line wakes it.
  bool waiting_ = false;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
};

std::string endpoint_text(const PeerAddress& peer) {
  const auto address = peer.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
  return fmt::format("{}:{}", address.to_string(), peer.port());
}

// The target as path and query: an absolute target loses its scheme and authority, an
// authority-form target is its path alone.
std::string path_and_query(const Request& request) {
  std::string out(request.path());
  if (auto q = request.query(); q && request.target.starts_with('/')) {
    out.push_back('?');
    out.append(*q);
  } else if (auto q2 = request.query(); q2 && request.target.find("://") != std::string::npos) {
    out.push_back('?');
    out.append(*q2);
  }
  return out;
}

}  // namespace

void flush_access_log() { AccessLogWriter::get().flush(std::chrono::seconds(5)); }

bool is_quiet_path(std::string_view path) {
  for (std::string_view p : kQuietPaths) {
    if (p == path) return true;
  }
  return false;
}

namespace {

// A query holding an admin key or a store-file token is never logged.
bool query_holds_credential(const Request& request) {
  auto query = request.query();
  return query && (query->find("adminKey=") != std::string_view::npos ||
                   query->find("token=") != std::string_view::npos);
}

}  // namespace

std::string access_log_path(const Request& request) {
  std::string text;
  if (query_holds_credential(request)) {
    text = std::string(request.path());
  } else {
    text = path_and_query(request);
  }
  if (text.find("deployment/local-") != std::string::npos) {
    static const RE2 re("deployment/local-([^/]*)/");
    RE2::Replace(&text, re, "deployment/local-*/");
  }
  return text;
}

struct AccessLogRecord::Line : AccessLine {};

AccessLogRecord::AccessLogRecord(runtime::Runtime& rt, const Request& request) : rt_(rt) {
  // A line the log would drop is not made at all (the quiet paths at the usual level).
  const bool quiet = is_quiet_path(request.path());
  const log::Level level = quiet ? log::Level::debug : log::Level::info;
  if (!log::enabled(level, kLogTarget)) return;
  start_ = rt.monotonic_now();
  line_ = std::make_unique<Line>();
  AccessLine& line = *line_;
  line.level = level;
  line.instance_name = ExtractResolvedHostname::extract(request).instance_name;
  if (request.peer) line.remote_address = endpoint_text(*request.peer);
  line.method = request.method_name;
  line.path = access_log_path(request);
  line.version = request.version;
  line.referer = visible(request.header("referer"));
  line.user_agent = visible(request.header("user-agent"));
}

void AccessLogRecord::finish(const Response& res) {
  if (!line_) return;
  AccessLine& line = *line_;
  line.status = res.status_code();
  auto header = [&res](Field f) -> std::optional<std::string_view> {
    auto it = res.headers.find(f);
    if (it == res.headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  line.content_type = visible(header(Field::content_type));
  line.content_length = visible(header(Field::content_length));
  if (!line.content_length && !res.stream && !res.upgrade) {
    // The connection writes the length of a whole body itself.
    line.content_length = std::to_string(res.body.size());
  }
}

AccessLogRecord::~AccessLogRecord() {
  if (!line_ || !log::enabled(line_->level, kLogTarget)) return;
  line_->elapsed_ms =
      std::chrono::duration<double, std::milli>(rt_.monotonic_now() - start_).count();
  line_->span = log::current_span();
  AccessLogWriter::get().push(std::move(*line_));
}

Middleware log_middleware(runtime::RuntimePtr rt) {
  return [rt](Request& request, const Handler& next) -> runtime::Future<Response> {
    AccessLogRecord record(*rt, request);
    Response res = co_await next(request);
    record.finish(res);
    co_return res;
  };
}

std::optional<tracing::SpanContext> ExtractTraceparent::extract(const Request& request) {
  auto v = request.header("traceparent");
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return tracing::decode_traceparent(*v);
}

void log_http_request(std::string_view client_version, std::string_view endpoint,
                      std::string_view method, std::string_view status, runtime::Duration duration,
                      bool is_test) {
  const double seconds = std::chrono::duration<double>(duration).count();
  m::log_distribution_with_labels(
      *HTTP_HANDLE_DURATION_SECONDS, seconds,
      {m::MetricLabel("endpoint", endpoint), m::MetricLabel("method", method),
       m::MetricLabel("status", status), m::MetricLabel("client_version", client_version),
       m::MetricLabel("is_test", is_test ? "true" : "false")});
}

RequestStatsRecord::RequestStatsRecord(const RouteMapper& route_mapper, runtime::Runtime& rt,
                                       Request& request)
    : rt_(rt), client_version_(version::ClientVersion::unknown()) {
  const ExtractRequestId request_id = ExtractRequestId::extract(request, rt);
  client_version_ = ExtractClientVersion::extract(request).value;
  const ResolvedHostname host = ExtractResolvedHostname::extract(request);
  const std::optional<tracing::SpanContext> upstream = ExtractTraceparent::extract(request);
  const std::string route = request.matched_route.value_or("unknown");
  start_ = rt.monotonic_now();
  // Bounded: clients choose this text, and each distinct value would be a new series.
  client_version_label_ = metrics::client_version_label(client_version_.to_string());
  is_test_ = host.instance_name.starts_with("test-");
  route_label_ = route_mapper.map_route(route);
  method_ = request.method_name;
  if (upstream && *common::knobs::PROPAGATE_UPSTREAM_TRACES) {
    span_ = tracing::Span::continue_root(route, upstream->trace_id, upstream->span_id,
                                         upstream->sampled);
    span_.add_property("span.kind", "server");
  }
  if (auto hub = reporting_hub()) hub->scope().set_tag("request_id", request_id.value.as_str());
}

void RequestStatsRecord::finish(const Request& request, const Response& res) {
  if (route_label_ == "unknown") {
    // The target as the access log shows it: a query holding a credential stays out.
    log::info(kLogTarget, "stats_middleware: matched_path is None, uri: {}",
              access_log_path(request));
  }
  status_ = fmt::format("{}", res.status_code());
}

RequestStatsRecord::~RequestStatsRecord() {
  log_http_request(client_version_label_, route_label_, method_, status_,
                   rt_.monotonic_now() - start_, is_test_);
}

Middleware stats_middleware(RouteMapperPtr route_mapper, runtime::RuntimePtr rt) {
  return [route_mapper, rt](Request& request, const Handler& next) -> runtime::Future<Response> {
    RequestStatsRecord record(*route_mapper, *rt, request);
    Response res = co_await next(request);
    record.finish(request, res);
    co_return res;
  };
}

std::shared_ptr<Cookies> give_cookie_jar(Request& request) {
  auto jar = std::make_shared<Cookies>(request.headers);
  request.cookies = jar;
  return jar;
}

void add_cookie_changes(Cookies& jar, Response& res) {
  for (std::string& value : jar.set_cookie_headers()) {
    res.headers.insert(Field::set_cookie, value);
  }
}

Middleware cookie_manager() {
  return [](Request& request, const Handler& next) -> runtime::Future<Response> {
    std::shared_ptr<Cookies> jar = give_cookie_jar(request);
    Response res = co_await next(request);
    add_cookie_changes(*jar, res);
    co_return res;
  };
}

Middleware cli_cors() { return mirrored_cors("GET,POST,PUT,OPTIONS,DELETE"); }

Middleware mirrored_cors(std::string allowed_methods) {
  return [allowed_methods = std::move(allowed_methods)](
             Request& request, const Handler& next) -> runtime::Future<Response> {
    const std::optional<std::string> origin =
        request.header("origin")
            ? std::optional<std::string>(std::string(*request.header("origin")))
            : std::nullopt;
    const std::optional<std::string> req_headers =
        request.header("access-control-request-headers")
            ? std::optional<std::string>(
                  std::string(*request.header("access-control-request-headers")))
            : std::nullopt;
    const bool preflight = request.method == Verb::options &&
                           request.header("access-control-request-method").has_value();
    Response res;
    if (preflight) {
      res = Response(Status::ok);
      res.headers.set(Field::access_control_allow_methods, allowed_methods);
      res.headers.set(Field::access_control_max_age, "86400");
      if (req_headers) res.headers.set(Field::access_control_allow_headers, *req_headers);
    } else {
      res = co_await next(request);
    }
    if (origin) res.headers.set(Field::access_control_allow_origin, *origin);
    res.headers.set(Field::access_control_allow_credentials, "true");
    res.headers.insert(Field::vary,
                       "origin, access-control-request-method, access-control-request-headers");
    co_return res;
  };
}

}  // namespace quorva::common::http
