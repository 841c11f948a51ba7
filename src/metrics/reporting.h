#pragma once
// The process-wide registry and the helpers through which every module records metrics.
//
// Declaring a metric: a process-wide `Lazy` whose factory calls one of the register_* functions
// below. They build the metric, register it in QUORVA_METRICS_REGISTRY (a refusal stops the process
// with "Metric initialization failed") and register labelled counter and histogram vectors (and
// gauge vectors that ask for it) for idle-series eviction with `ttl_from_env()`:
//
//   inline constinit Lazy<CounterVec> ERRORS_REPORTED_TOTAL{[] {
//     return register_counter_vec("errors_reported_total", "Count of errors reported", {"type"});
//   }};
//
// Recording: the helpers never fail towards the caller. A label set that does not fit a vector is
// counted under "invalid_metric_total", logged and reported once per metric name, and the update
// is dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "metrics/label.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"

namespace quorva::metrics {

inline constexpr std::string_view kLogTarget = "metrics";

// The executable's file name with every "-" replaced by "_".
std::shared_ptr<std::string> make_service_name();
inline constinit Lazy<std::string> SERVICE_NAME{&make_service_name};

// The prefix of every family name. Fixed, not the executable's name: a binary renamed with a dot
// (or any character a metric name may not hold) would otherwise export names Prometheus refuses,
// and a dashboard's queries would break with the binary's name.
inline constexpr std::string_view kMetricsPrefix = "quorva_backend";

// Prefix kMetricsPrefix; constant label "instance_name" = $QUORVA_SITE when set.
std::shared_ptr<Registry> make_process_registry();
inline constinit Lazy<Registry> QUORVA_METRICS_REGISTRY{&make_process_registry};

// ---- Declaring (into QUORVA_METRICS_REGISTRY).
std::shared_ptr<Counter> register_counter(std::string name, std::string help);
std::shared_ptr<CounterVec> register_counter_vec(std::string name, std::string help,
                                                 std::vector<std::string> label_names);
// For the few counter vectors that must keep every series.
std::shared_ptr<CounterVec> register_counter_vec_without_eviction(
    std::string name, std::string help, std::vector<std::string> label_names);
std::shared_ptr<Gauge> register_gauge(std::string name, std::string help);
std::shared_ptr<GaugeVec> register_gauge_vec(std::string name, std::string help,
                                             std::vector<std::string> label_names,
                                             bool evictable = false);
std::shared_ptr<IntGauge> register_int_gauge(std::string name, std::string help);
std::shared_ptr<IntGaugeVec> register_int_gauge_vec(std::string name, std::string help,
                                                    std::vector<std::string> label_names,
                                                    bool evictable = false);
std::shared_ptr<Histogram> register_histogram(std::string name, std::string help);
std::shared_ptr<HistogramVec> register_histogram_vec(std::string name, std::string help,
                                                     std::vector<std::string> label_names);
// A collector that produces its own families on every gather (stops the process on refusal).
void register_collector(std::shared_ptr<Collector> collector);

// ---- Recording. Each stamps the series it updates.
void log_counter(Counter& metric, uint64_t n);
void log_counter_with_labels(CounterVec& metric, uint64_t n, std::vector<MetricLabel> labels);
void log_gauge(Gauge& metric, double value);
void log_gauge_with_labels(GaugeVec& metric, double value, std::vector<MetricLabel> labels);
void add_to_gauge_with_labels(GaugeVec& metric, double value, std::vector<MetricLabel> labels);
void subtract_from_gauge_with_labels(GaugeVec& metric, double value,
                                     std::vector<MetricLabel> labels);
void log_int_gauge(IntGauge& metric, int64_t value);
void log_int_gauge_with_labels(IntGaugeVec& metric, int64_t value, std::vector<MetricLabel> labels);
void log_distribution(Histogram& metric, double value);
void log_distribution_with_labels(HistogramVec& metric, double value,
                                  std::vector<MetricLabel> labels);

// ---- Recording on per-operation hot paths, without the last-update stamp.
// Only labelled series are ever evicted, so nothing reads the stamp of an unlabelled metric;
// skipping it saves a clock read and a shared write on every update. The value itself is updated
// exactly as by log_gauge / log_distribution.
inline void log_gauge_unstamped(Gauge& metric, double value) { metric.value().set(value); }
inline void log_distribution_unstamped(Histogram& metric, double value) {
  metric.value().observe(value);
}

// The histogram's declared name; "unknown" when it has none.
std::string get_desc(const Histogram& metric);

// Counts a failed update under "invalid_metric_total"{metric_name}; the first failure of each
// name is logged at error level ("Failed to record metric \"name\": <error>") and handed to the
// invalid-metric reporter.
void log_invalid_metric(std::string name, errors::Error error);

// Where the first failure of each metric name is reported. The error-reporting layer installs its
// reporter at start-up; until then the error log line is all there is.
using InvalidMetricReporter = std::function<void(const errors::Error&)>;
void set_invalid_metric_reporter(InvalidMetricReporter reporter);

// "invalid_metric_total"{metric_name}, evictable.
std::shared_ptr<CounterVec> make_invalid_metric_total();
inline constinit Lazy<CounterVec> INVALID_METRIC_TOTAL{&make_invalid_metric_total};

// One owner's share of an integer gauge that several owners add up. Contributes from its first
// set() until destroyed.
class Subgauge {
 public:
  explicit Subgauge(IntGauge& gauge) : gauge_(&gauge) {}
  ~Subgauge();
  Subgauge(const Subgauge&) = delete;
  Subgauge& operator=(const Subgauge&) = delete;
  Subgauge(Subgauge&& other) noexcept : gauge_(other.gauge_), value_(other.value_) {
    other.gauge_ = nullptr;
  }
  void set(int64_t value);
  int64_t value() const { return value_; }

 private:
  IntGauge* gauge_;
  int64_t value_ = 0;
};

// $QUORVA_RELEASE_VERSION_DEV when set, valid text, not empty and not "dev".
std::optional<std::string> server_version();
// The version ("unknown" when there is none); the first call sets
// "quorva_binary_versions_total"{binary = SERVICE_NAME, version} to 1.
std::string initialize_server_version();
// initialize_server_version(), computed once.
const std::string& SERVER_VERSION_STR();

std::shared_ptr<GaugeVec> make_binary_versions_total();
inline constinit Lazy<GaugeVec> QUORVA_BINARY_VERSIONS_TOTAL{&make_binary_versions_total};

}  // namespace quorva::metrics
