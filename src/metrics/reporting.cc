#include "metrics/reporting.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/error/panic.h"
#include "base/log/log.h"
#include "cmd_util/env.h"
#include "metrics/eviction.h"

namespace quorva::metrics {
namespace {

constexpr std::string_view kTarget = "metrics::reporting";

template <typename M>
std::shared_ptr<M> declare(std::string name, std::string help,
                           std::vector<std::string> label_names) {
  std::shared_ptr<M> metric;
  try {
    metric = std::make_shared<M>(
        Opts{std::move(name), std::move(help), std::move(label_names), nullptr});
  } catch (const errors::Error& e) {
    QUORVA_PANIC(e.display());
  }
  try {
    QUORVA_METRICS_REGISTRY->register_collector(metric);
  } catch (const errors::Error& e) {
    QUORVA_PANIC("Metric initialization failed: " + e.display());
  }
  return metric;
}

struct ReportedNames {
  std::shared_mutex mu;
  std::set<std::string, std::less<>> names;
};
ReportedNames& reported_names() {
  static auto* r = new ReportedNames();
  return *r;
}

struct ReporterSlot {
  std::mutex mu;
  InvalidMetricReporter reporter;
};
ReporterSlot& reporter_slot() {
  static auto* s = new ReporterSlot();
  return *s;
}

template <typename V, typename F>
void update_labelled(MetricVec<V>& metric, std::vector<MetricLabel> labels, F&& apply) {
  std::string error;
  bool ok = metric.update(
      labels,
      [&](Series<V>& s) {
        apply(s.value);
        s.stamp(metric.clock());
      },
      &error);
  if (!ok) log_invalid_metric(metric.name(), errors::Error(error));
}

}  // namespace

std::shared_ptr<std::string> make_service_name() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) QUORVA_PANIC("Couldn't find exe name");
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  if (file.empty()) QUORVA_PANIC("Path was empty");
  if (!cmd_util::env::is_valid_utf8(file)) QUORVA_PANIC("Not valid unicode");
  for (char& c : file) {
    if (c == '-') c = '_';
  }
  return std::make_shared<std::string>(std::move(file));
}

std::shared_ptr<Registry> make_process_registry() {
  LabelPairs const_labels;
  auto site = cmd_util::env::lookup("QUORVA_SITE");
  if (site.state == cmd_util::env::Lookup::State::present)
    const_labels.emplace_back("instance_name", site.value);
  try {
    return std::make_shared<Registry>(std::string(kMetricsPrefix), std::move(const_labels));
  } catch (const errors::Error& e) {
    QUORVA_PANIC("Failed to initialize Prometheus metrics registry: " + e.display());
  }
}

std::shared_ptr<Counter> register_counter(std::string name, std::string help) {
  return declare<Counter>(std::move(name), std::move(help), {});
}

std::shared_ptr<CounterVec> register_counter_vec(std::string name, std::string help,
                                                 std::vector<std::string> label_names) {
  auto m = declare<CounterVec>(name, std::move(help), std::move(label_names));
  register_evictable(std::move(name), m, ttl_from_env());
  return m;
}

std::shared_ptr<CounterVec> register_counter_vec_without_eviction(
    std::string name, std::string help, std::vector<std::string> label_names) {
  return declare<CounterVec>(std::move(name), std::move(help), std::move(label_names));
}

std::shared_ptr<Gauge> register_gauge(std::string name, std::string help) {
  return declare<Gauge>(std::move(name), std::move(help), {});
}

std::shared_ptr<GaugeVec> register_gauge_vec(std::string name, std::string help,
                                             std::vector<std::string> label_names, bool evictable) {
  auto m = declare<GaugeVec>(name, std::move(help), std::move(label_names));
  if (evictable) register_evictable(std::move(name), m, ttl_from_env());
  return m;
}

std::shared_ptr<IntGauge> register_int_gauge(std::string name, std::string help) {
  return declare<IntGauge>(std::move(name), std::move(help), {});
}

std::shared_ptr<IntGaugeVec> register_int_gauge_vec(std::string name, std::string help,
                                                    std::vector<std::string> label_names,
                                                    bool evictable) {
  auto m = declare<IntGaugeVec>(name, std::move(help), std::move(label_names));
  if (evictable) register_evictable(std::move(name), m, ttl_from_env());
  return m;
}

std::shared_ptr<Histogram> register_histogram(std::string name, std::string help) {
  return declare<Histogram>(std::move(name), std::move(help), {});
}

std::shared_ptr<HistogramVec> register_histogram_vec(std::string name, std::string help,
                                                     std::vector<std::string> label_names) {
  auto m = declare<HistogramVec>(name, std::move(help), std::move(label_names));
  register_evictable(std::move(name), m, ttl_from_env());
  return m;
}

void register_collector(std::shared_ptr<Collector> collector) {
  try {
    QUORVA_METRICS_REGISTRY->register_collector(std::move(collector));
  } catch (const errors::Error& e) {
    QUORVA_PANIC("Metric initialization failed: " + e.display());
  }
}

void log_counter(Counter& metric, uint64_t n) {
  metric.value().inc_by(n);
  metric.stamp();
}

void log_counter_with_labels(CounterVec& metric, uint64_t n, std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [n](CounterValue& v) { v.inc_by(n); });
}

void log_gauge(Gauge& metric, double value) {
  metric.value().set(value);
  metric.stamp();
}

void log_gauge_with_labels(GaugeVec& metric, double value, std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [value](GaugeValue& v) { v.set(value); });
}

void add_to_gauge_with_labels(GaugeVec& metric, double value, std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [value](GaugeValue& v) { v.add(value); });
}

void subtract_from_gauge_with_labels(GaugeVec& metric, double value,
                                     std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [value](GaugeValue& v) { v.sub(value); });
}

void log_int_gauge(IntGauge& metric, int64_t value) {
  metric.value().set(value);
  metric.stamp();
}

void log_int_gauge_with_labels(IntGaugeVec& metric, int64_t value,
                               std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [value](IntGaugeValue& v) { v.set(value); });
}

void log_distribution(Histogram& metric, double value) {
  metric.value().observe(value);
  metric.stamp();
}

void log_distribution_with_labels(HistogramVec& metric, double value,
                                  std::vector<MetricLabel> labels) {
  update_labelled(metric, std::move(labels), [value](HistogramValue& v) { v.observe(value); });
}

std::string get_desc(const Histogram& metric) {
  return metric.name().empty() ? "unknown" : metric.name();
}

std::shared_ptr<CounterVec> make_invalid_metric_total() {
  return register_counter_vec("invalid_metric_total", "Count of metrics that failed to be reported",
                              {"metric_name"});
}

void set_invalid_metric_reporter(InvalidMetricReporter reporter) {
  auto& slot = reporter_slot();
  std::lock_guard lock(slot.mu);
  slot.reporter = std::move(reporter);
}

void log_invalid_metric(std::string name, errors::Error error) {
  log_counter_with_labels(*INVALID_METRIC_TOTAL, 1, {MetricLabel("metric_name", name)});
  auto& reported = reported_names();
  {
    std::shared_lock lock(reported.mu);
    if (reported.names.count(name)) return;
  }
  {
    std::unique_lock lock(reported.mu);
    if (!reported.names.insert(name).second) return;
  }
  std::string message =
      "Failed to record metric " + cmd_util::env::debug_str(name) + ": " + error.display();
  error.context(std::move(message));
  log::error(kTarget, "{}", error.chain());
  InvalidMetricReporter reporter;
  {
    auto& slot = reporter_slot();
    std::lock_guard lock(slot.mu);
    reporter = slot.reporter;
  }
  if (reporter) reporter(error);
}

Subgauge::~Subgauge() {
  if (gauge_ == nullptr) return;
  gauge_->value().sub(value_);
  gauge_->stamp();
}

void Subgauge::set(int64_t value) {
  gauge_->value().add(value - value_);
  gauge_->stamp();
  value_ = value;
}

std::optional<std::string> server_version() {
  auto v = cmd_util::env::lookup("QUORVA_RELEASE_VERSION_DEV");
  if (v.state != cmd_util::env::Lookup::State::present || v.value.empty() || v.value == "dev")
    return std::nullopt;
  return v.value;
}

std::shared_ptr<GaugeVec> make_binary_versions_total() {
  return register_gauge_vec(
      "quorva_binary_versions_total",
      "Gauge representing the existence of a certain process at a certain version, as "
      "indicated in the labels",
      {"binary", "version"});
}

std::string initialize_server_version() {
  std::string version = server_version().value_or("unknown");
  static std::once_flag once;
  std::call_once(once, [&] {
    log_gauge_with_labels(*QUORVA_BINARY_VERSIONS_TOTAL, 1.0,
                          {MetricLabel("binary", *SERVICE_NAME), MetricLabel("version", version)});
  });
  return version;
}

const std::string& SERVER_VERSION_STR() {
  static const std::string* s = new std::string(initialize_server_version());
  return *s;
}

}  // namespace quorva::metrics
