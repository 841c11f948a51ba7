#include <gtest/gtest.h>

#include <string>

#include "metrics/reporting.h"
#include "node_executor/metrics.h"

namespace quorva::node_executor::metrics {
namespace {
namespace metrics_test {

TEST(NodeExecutorMetrics, ExposedUnderTheirNamesWithTheirLabels) {
  {
    qm::StatusTimer unfinished = node_executor("execute");
    qm::StatusTimer finished = node_executor("analyze");
    finished.finish();
  }
  log_udf_time(sync_types::Duration::from_millis(5));
  log_import_time(sync_types::Duration::from_millis(4));
  log_download_time(sync_types::Duration::from_millis(3));
  log_overhead(sync_types::Duration::from_millis(2));
  log_total_executor_time(sync_types::Duration::from_millis(1));
  log_function_execution(true);
  log_function_execution(false);
  log_function_execution(std::nullopt);
  log_node_source_map_missing();
  log_node_source_map_token_lookup_failed();
  log_external_deps_size_bytes_total(1000, 5000);

  EXPECT_EQ(NODE_EXECUTOR_COLD_START_TOTAL->value().get(), 1u);
  EXPECT_EQ(NODE_EXECUTOR_NON_LAMBDA_RESPONSE_TOTAL->value().get(), 1u);
  EXPECT_EQ(EXTERNAL_DEPS_SIZE_BYTES_TOTAL->with_label_values({"true"})->value.sum(), 1000.0);
  EXPECT_EQ(EXTERNAL_DEPS_SIZE_BYTES_TOTAL->with_label_values({"false"})->value.sum(), 5000.0);

  // Names carry the process's service name in front, so only their ends are looked for.
  const std::string text = qm::QUORVA_METRICS_REGISTRY->gather_text();
  for (std::string_view line : {
           "node_executor_total_seconds Duration of Node executor",
           "node_executor_udf_seconds UDF execution time in Node executor",
           "node_executor_import_seconds Import duration of Node executor",
           "node_executor_download_seconds Download duration of Node executor",
           "node_executor_overhead_seconds Overhead of Node executor",
           "node_executor_lambda_total_seconds Node executor total duration",
           "node_executor_cold_start_total Number of cold starts in the Node executor",
           "node_executor_non_lambda_response_total Number of non-lambda responses in the "
           "Node executor",
           "node_source_map_missing_total Number of times source map is missing during a "
           "UDF or HTTP analysis",
           "node_source_map_token_lookup_failed_total Number of times source map exists "
           "but token lookup yields an invalid value during a UDF or HTTP analysis",
           "external_deps_size_bytes_total Size of external deps",
           "node_executor_total_seconds_count{method=\"execute\",status=\"error\"} 1",
           "node_executor_total_seconds_count{method=\"analyze\",status=\"success\"} 1",
           "compressed=\"true\"",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

}  // namespace metrics_test
}  // namespace
}  // namespace quorva::node_executor::metrics
