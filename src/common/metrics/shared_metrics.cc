#include "common/metrics/shared_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/semver/semver.h"
#include "metrics/reporting.h"

namespace quorva::common::metrics {

using m::MetricLabel;

constinit m::Lazy<m::Histogram> ID_TRACKER_SIZE_BYTES{
    [] { return m::register_histogram("id_tracker_size_bytes", "IdTracker file size"); }};
constinit m::Lazy<m::Histogram> LOAD_ID_TRACKER_SECONDS{[] {
  return m::register_histogram("load_id_tracker_seconds", "Time to load IdTracker in seconds");
}};
constinit m::Lazy<m::Gauge> COMMON_CODEL_QUEUE_LENGTH_TOTAL{[] {
  return m::register_gauge("common_codel_queue_length_total", "Length of the CoDel queue");
}};
constinit m::Lazy<m::Gauge> COMMON_CODEL_QUEUE_OVERLOADED_TOTAL{[] {
  return m::register_gauge("common_codel_queue_overloaded_total",
                           "1 if the CoDel queue is overloaded, 0 otherwise");
}};
constinit m::Lazy<m::Histogram> COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS{[] {
  return m::register_histogram("common_codel_queue_time_since_empty_seconds",
                               "Time since the CoDel queue was empty");
}};
constinit m::Lazy<m::CounterVec> CLIENT_VERSION_UNSUPPORTED_TOTAL{[] {
  return m::register_counter_vec("client_version_unsupported_total",
                                 "Count of requests with an unsupported client version",
                                 {"version"});
}};
constinit m::Lazy<m::CounterVec> RETENTION_EXPIRED_INDEX_ENTRY_TOTAL{[] {
  return m::register_counter_vec("retention_expired_index_entry_total",
                                 "Number of index entries expired by retention", {"reason"});
}};
constinit m::Lazy<m::Histogram> INDEX_RETENTION_DELETE_CHUNK_SECONDS{[] {
  return m::register_histogram("index_retention_delete_chunk_seconds",
                               "Time for index retention to delete one chunk");
}};
constinit m::Lazy<m::CounterVec> INDEX_RETENTION_SCANNED_DOCUMENT_TOTAL{[] {
  return m::register_counter_vec("index_retention_scanned_document_total",
                                 "Count of documents scanned by index retention",
                                 {"tombstone", "prev_rev"});
}};
constinit m::Lazy<m::IntGaugeVec> HTTP_SERVICE_MAX_CONCURRENT_REQUESTS{[] {
  return m::register_int_gauge_vec("http_service_max_concurrent_requests",
                                   "Maximum number of concurrent requests for an HTTP service",
                                   {"service_name"});
}};

void log_codel_queue_size(size_t length) {
  m::log_gauge_unstamped(*COMMON_CODEL_QUEUE_LENGTH_TOTAL, static_cast<double>(length));
}

void log_codel_queue_overloaded(bool overloaded) {
  m::log_gauge_unstamped(*COMMON_CODEL_QUEUE_OVERLOADED_TOTAL, overloaded ? 1.0 : 0.0);
}

namespace {

double seconds_of(std::chrono::nanoseconds d) {
  auto ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace

void log_codel_queue_time_since_empty(std::chrono::nanoseconds since_empty) {
  m::log_distribution_unstamped(*COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS,
                                seconds_of(since_empty));
}

namespace {

template <typename Histogram>
void observe_times(Histogram& histogram, const std::chrono::nanoseconds* since_empty, size_t n) {
  constexpr size_t kChunk = 64;
  double secs[kChunk];
  while (n > 0) {
    size_t k = std::min(n, kChunk);
    for (size_t i = 0; i < k; i++) secs[i] = seconds_of(since_empty[i]);
    histogram.observe_many(secs, k);
    since_empty += k;
    n -= k;
  }
}

}  // namespace

void log_codel_queue_times_since_empty(const std::chrono::nanoseconds* since_empty, size_t n) {
  observe_times(COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS->value(), since_empty, n);
}

std::shared_ptr<m::HistogramPart> make_codel_queue_time_since_empty_part() {
  const auto& histogram = COMMON_CODEL_QUEUE_TIME_SINCE_EMPTY_SECONDS.shared();
  return histogram->value().make_part(histogram);
}

void log_codel_queue_times_since_empty(m::HistogramPart& part,
                                       const std::chrono::nanoseconds* since_empty, size_t n) {
  observe_times(part, since_empty, n);
}

void log_id_tracker_size(uint64_t size_bytes) {
  m::log_distribution(*ID_TRACKER_SIZE_BYTES, static_cast<double>(size_bytes));
}

m::Timer load_id_tracker_timer() { return m::Timer(*LOAD_ID_TRACKER_SECONDS); }

namespace {

// A known client name and the semantic version after it, as "<client>-<core version>".
std::optional<std::string> known_client_version(std::string_view text) {
  // Longer names first, so that "npm-cli-1.0.0" is not read as "npm" with version "cli-1.0.0".
  static constexpr std::pair<std::string_view, std::string_view> kClients[] = {
      {"python-quorva", "python"},     {"fivetran-import", "fivetran-import"},
      {"fivetran-export", "fivetran-export"}, {"streaming-import", "streaming-import"},
      {"airbyte-export", "airbyte-export"},   {"create-quorva", "create-quorva"},
      {"dashboard", "dashboard"},     {"npm-cli", "npm-cli"},
      {"actions", "actions"},         {"python", "python"},
      {"kotlin", "kotlin"},           {"swift", "swift"},
      {"rust", "rust"},               {"npm", "npm"},
  };
  for (const auto& [name, shown] : kClients) {
    if (text.size() <= name.size() || text.compare(0, name.size(), name) != 0 ||
        text[name.size()] != '-')
      continue;
    try {
      auto v = semver::Version::parse(text.substr(name.size() + 1));
      return fmt::format("{}-{}.{}.{}", shown, v.major, v.minor, v.patch);
    } catch (const semver::ParseError&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string client_version_label(std::string_view version) {
  auto label = known_client_version(version);
  if (!label) return std::string(kUnknownClientVersion);
  auto& metric = *CLIENT_VERSION_UNSUPPORTED_TOTAL;
  if (metric.cardinality() >= kMaxClientVersionSeries && !metric.find({*label}))
    return std::string(kUnknownClientVersion);
  return std::move(*label);
}

void log_client_version_unsupported(std::string version) {
  m::log_counter_with_labels(*CLIENT_VERSION_UNSUPPORTED_TOTAL, 1,
                             {MetricLabel("version", client_version_label(version))});
}

void log_retention_expired_index_entry(bool is_tombstone, bool key_changed) {
  const char* reason =
      !is_tombstone ? "overwritten" : (key_changed ? "key_change_tombstone" : "tombstone");
  m::log_counter_with_labels(*RETENTION_EXPIRED_INDEX_ENTRY_TOTAL, 1,
                             {MetricLabel("reason", reason)});
}

m::Timer index_retention_delete_chunk_timer() {
  return m::Timer(*INDEX_RETENTION_DELETE_CHUNK_SECONDS);
}

void log_index_retention_scanned_document(bool is_tombstone, bool has_prev_rev) {
  m::log_counter_with_labels(
      *INDEX_RETENTION_SCANNED_DOCUMENT_TOTAL, 1,
      {MetricLabel("tombstone", is_tombstone ? "is_tombstone" : "is_document"),
       MetricLabel("prev_rev", has_prev_rev ? "has_prev_rev" : "no_prev_rev")});
}

void log_http_service_max_concurrent_requests(std::string_view service_name, int64_t limit) {
  m::log_int_gauge_with_labels(*HTTP_SERVICE_MAX_CONCURRENT_REQUESTS, limit,
                               {MetricLabel("service_name", service_name)});
}

}  // namespace quorva::common::metrics
