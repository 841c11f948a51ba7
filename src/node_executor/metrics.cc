#include "node_executor/metrics.h"

#include <string>

#include "metrics/reporting.h"

namespace quorva::node_executor::metrics {

using qm::MetricLabel;

std::shared_ptr<qm::HistogramVec> make_node_executor_total_seconds() {
  return qm::register_histogram_vec("node_executor_total_seconds", "Duration of Node executor",
                                    {"status", "method"});
}
std::shared_ptr<qm::Histogram> make_node_executor_udf_seconds() {
  return qm::register_histogram("node_executor_udf_seconds", "UDF execution time in Node executor");
}
std::shared_ptr<qm::Histogram> make_node_executor_import_seconds() {
  return qm::register_histogram("node_executor_import_seconds", "Import duration of Node executor");
}
std::shared_ptr<qm::Histogram> make_node_executor_download_seconds() {
  return qm::register_histogram("node_executor_download_seconds",
                                "Download duration of Node executor");
}
std::shared_ptr<qm::Histogram> make_node_executor_overhead_seconds() {
  return qm::register_histogram("node_executor_overhead_seconds", "Overhead of Node executor");
}
std::shared_ptr<qm::Histogram> make_node_executor_lambda_total_seconds() {
  return qm::register_histogram("node_executor_lambda_total_seconds",
                                "Node executor total duration");
}
std::shared_ptr<qm::Counter> make_node_executor_cold_start_total() {
  return qm::register_counter("node_executor_cold_start_total",
                              "Number of cold starts in the Node executor");
}
std::shared_ptr<qm::Counter> make_node_executor_non_lambda_response_total() {
  return qm::register_counter("node_executor_non_lambda_response_total",
                              "Number of non-lambda responses in the Node executor");
}
std::shared_ptr<qm::Counter> make_node_source_map_missing_total() {
  return qm::register_counter(
      "node_source_map_missing_total",
      "Number of times source map is missing during a UDF or HTTP analysis");
}
std::shared_ptr<qm::Counter> make_node_source_map_token_lookup_failed_total() {
  return qm::register_counter("node_source_map_token_lookup_failed_total",
                              "Number of times source map exists but token lookup yields an "
                              "invalid value during a UDF or HTTP analysis");
}
std::shared_ptr<qm::HistogramVec> make_external_deps_size_bytes_total() {
  return qm::register_histogram_vec("external_deps_size_bytes_total", "Size of external deps",
                                    {"compressed"});
}

qm::StatusTimer node_executor(std::string_view method) {
  qm::StatusTimer timer(*NODE_EXECUTOR_TOTAL_SECONDS);
  timer.add_label(MetricLabel("method", std::string(method)));
  return timer;
}

void log_udf_time(sync_types::Duration d) {
  qm::log_distribution(*NODE_EXECUTOR_UDF_SECONDS, d.as_secs_f64());
}
void log_import_time(sync_types::Duration d) {
  qm::log_distribution(*NODE_EXECUTOR_IMPORT_SECONDS, d.as_secs_f64());
}
void log_download_time(sync_types::Duration d) {
  qm::log_distribution(*NODE_EXECUTOR_DOWNLOAD_SECONDS, d.as_secs_f64());
}
void log_overhead(sync_types::Duration d) {
  qm::log_distribution(*NODE_EXECUTOR_OVERHEAD_SECONDS, d.as_secs_f64());
}
void log_total_executor_time(sync_types::Duration d) {
  qm::log_distribution(*NODE_EXECUTOR_LAMBDA_TOTAL_SECONDS, d.as_secs_f64());
}

void log_function_execution(std::optional<bool> is_cold_start) {
  if (!is_cold_start) {
    qm::log_counter(*NODE_EXECUTOR_NON_LAMBDA_RESPONSE_TOTAL, 1);
    return;
  }
  qm::log_counter(*NODE_EXECUTOR_COLD_START_TOTAL, *is_cold_start ? 1 : 0);
}

void log_node_source_map_missing() { qm::log_counter(*NODE_SOURCE_MAP_MISSING_TOTAL, 1); }
void log_node_source_map_token_lookup_failed() {
  qm::log_counter(*NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL, 1);
}

void log_external_deps_size_bytes_total(uint64_t zipped, uint64_t unzipped) {
  qm::log_distribution_with_labels(*EXTERNAL_DEPS_SIZE_BYTES_TOTAL, static_cast<double>(zipped),
                                   {MetricLabel("compressed", "true")});
  qm::log_distribution_with_labels(*EXTERNAL_DEPS_SIZE_BYTES_TOTAL,
                                   static_cast<double>(unzipped),
                                   {MetricLabel("compressed", "false")});
}

}  // namespace quorva::node_executor::metrics
