#pragma once
// The metrics of requests to the Node.js executor: the duration of each request by method and
// outcome, the phases of an action run as the executor program reports them, cold starts,
// source-map look-ups of module analysis and the sizes of built dependency packages.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "metrics/lazy.h"
#include "metrics/timer.h"
#include "sync_types/duration.h"

namespace quorva::node_executor::metrics {

namespace qm = ::quorva::metrics;

std::shared_ptr<qm::HistogramVec> make_node_executor_total_seconds();
std::shared_ptr<qm::Histogram> make_node_executor_udf_seconds();
std::shared_ptr<qm::Histogram> make_node_executor_import_seconds();
std::shared_ptr<qm::Histogram> make_node_executor_download_seconds();
std::shared_ptr<qm::Histogram> make_node_executor_overhead_seconds();
std::shared_ptr<qm::Histogram> make_node_executor_lambda_total_seconds();
std::shared_ptr<qm::Counter> make_node_executor_cold_start_total();
std::shared_ptr<qm::Counter> make_node_executor_non_lambda_response_total();
std::shared_ptr<qm::Counter> make_node_source_map_missing_total();
std::shared_ptr<qm::Counter> make_node_source_map_token_lookup_failed_total();
std::shared_ptr<qm::HistogramVec> make_external_deps_size_bytes_total();

inline constinit qm::Lazy<qm::HistogramVec> NODE_EXECUTOR_TOTAL_SECONDS{
    &make_node_executor_total_seconds};
inline constinit qm::Lazy<qm::Histogram> NODE_EXECUTOR_UDF_SECONDS{
    &make_node_executor_udf_seconds};
inline constinit qm::Lazy<qm::Histogram> NODE_EXECUTOR_IMPORT_SECONDS{
    &make_node_executor_import_seconds};
inline constinit qm::Lazy<qm::Histogram> NODE_EXECUTOR_DOWNLOAD_SECONDS{
    &make_node_executor_download_seconds};
inline constinit qm::Lazy<qm::Histogram> NODE_EXECUTOR_OVERHEAD_SECONDS{
    &make_node_executor_overhead_seconds};
inline constinit qm::Lazy<qm::Histogram> NODE_EXECUTOR_LAMBDA_TOTAL_SECONDS{
    &make_node_executor_lambda_total_seconds};
inline constinit qm::Lazy<qm::Counter> NODE_EXECUTOR_COLD_START_TOTAL{
    &make_node_executor_cold_start_total};
inline constinit qm::Lazy<qm::Counter> NODE_EXECUTOR_NON_LAMBDA_RESPONSE_TOTAL{
    &make_node_executor_non_lambda_response_total};
inline constinit qm::Lazy<qm::Counter> NODE_SOURCE_MAP_MISSING_TOTAL{
    &make_node_source_map_missing_total};
inline constinit qm::Lazy<qm::Counter> NODE_SOURCE_MAP_TOKEN_LOOKUP_FAILED_TOTAL{
    &make_node_source_map_token_lookup_failed_total};
inline constinit qm::Lazy<qm::HistogramVec> EXTERNAL_DEPS_SIZE_BYTES_TOTAL{
    &make_external_deps_size_bytes_total};

// The timer of one request; "status" reads "error" until it is finished. `method` is "execute",
// "analyze" or "build_deps".
qm::StatusTimer node_executor(std::string_view method);
void log_udf_time(sync_types::Duration d);
void log_import_time(sync_types::Duration d);
void log_download_time(sync_types::Duration d);
void log_overhead(sync_types::Duration d);
void log_total_executor_time(sync_types::Duration d);
// Absent: the reply did not come from an executor environment that counts its requests.
void log_function_execution(std::optional<bool> is_cold_start);
void log_node_source_map_missing();
void log_node_source_map_token_lookup_failed();
void log_external_deps_size_bytes_total(uint64_t zipped, uint64_t unzipped);

}  // namespace quorva::node_executor::metrics
