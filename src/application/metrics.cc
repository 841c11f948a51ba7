#include "application/metrics.h"

#include "base/log/log.h"
#include "metrics/lazy.h"
#include "metrics/registry.h"
#include "metrics/reporting.h"

namespace quorva::application::metrics {

namespace qm = quorva::metrics;

namespace {

constexpr std::string_view kTarget = "application::metrics";

constinit qm::Lazy<qm::IntGaugeVec> APP_WORKER_STATUS{[] {
  return qm::register_int_gauge_vec(
      "app_worker_status", "Whether an application background worker is running", {"worker"});
}};
constinit qm::Lazy<qm::CounterVec> EXTERNAL_DEPS_PACKAGES_TOTAL{[] {
  return qm::register_counter_vec("external_deps_packages_total",
                                  "Total pushes with external dependency packages",
                                  {"cache_status"});
}};
constinit qm::Lazy<qm::HistogramVec> SOURCE_PACKAGE_SIZE_BYTES_TOTAL{[] {
  return qm::register_histogram_vec("source_package_size_bytes_total",
                                    "Size of source package in bytes", {"compressed"});
}};
constinit qm::Lazy<qm::CounterVec> TABLE_SUMMARY_CHECKPOINT_TOTAL{[] {
  return qm::register_counter_vec("table_summary_checkpoint_total",
                                  "Number of table summary checkpoint writes",
                                  {"is_bootstrapping"});
}};
constinit qm::Lazy<qm::HistogramVec> TABLE_SUMMARY_BOOTSTRAP_SECONDS{[] {
  return qm::register_histogram_vec("table_summary_bootstrap_seconds",
                                    "Time to bootstrap table summary", {"status"});
}};

}  // namespace

AppWorkerStatus::AppWorkerStatus(std::string name) : name_(std::move(name)) {
  log::debug(kTarget, "Worker {} started", name_);
  qm::log_int_gauge_with_labels(*APP_WORKER_STATUS, 1, {{"worker", name_}});
}

AppWorkerStatus::~AppWorkerStatus() {
  if (!active_) return;
  log::debug(kTarget, "Worker {} finished", name_);
  qm::log_int_gauge_with_labels(*APP_WORKER_STATUS, 0, {{"worker", name_}});
}

AppWorkerStatus log_worker_starting(std::string_view name) {
  return AppWorkerStatus(std::string(name));
}

void log_external_deps_package(bool cache_hit) {
  qm::log_counter_with_labels(*EXTERNAL_DEPS_PACKAGES_TOTAL, 1,
                              {{"cache_status", cache_hit ? "hit" : "miss"}});
}

void log_source_package_size_bytes_total(uint64_t compressed_size, uint64_t uncompressed_size) {
  qm::log_distribution_with_labels(*SOURCE_PACKAGE_SIZE_BYTES_TOTAL,
                                   static_cast<double>(compressed_size), {{"compressed", "true"}});
  qm::log_distribution_with_labels(*SOURCE_PACKAGE_SIZE_BYTES_TOTAL,
                                   static_cast<double>(uncompressed_size),
                                   {{"compressed", "false"}});
}

void log_table_summary_checkpoint(bool is_bootstrapping) {
  qm::log_counter_with_labels(*TABLE_SUMMARY_CHECKPOINT_TOTAL, 1,
                              {{"is_bootstrapping", is_bootstrapping ? "true" : "false"}});
}

qm::StatusTimer table_summary_bootstrap_timer() {
  return qm::StatusTimer(*TABLE_SUMMARY_BOOTSTRAP_SECONDS);
}

}  // namespace quorva::application::metrics
